// Reading S3's XML replies and turning error replies into CoreErrors.

#include "core/fs/http/client.hpp"
#include "core/fs/s3/s3.hpp"
#include "core/fs/xml/reader.hpp"

namespace jyr_core::fs::s3 {

namespace {

// Collects the text of each element called name_, one entry per element. Text of child elements is
// included, because inside_ stays set until the matching end. The name is held as a view, so it
// must outlive the handler.
class TextsOf final : public xml::Handler {
 public:
  explicit TextsOf(std::string_view name) : name_(name) {}
  void start(std::string_view name, bool self_closing) override {
    if (name != name_) return;
    if (self_closing) {
      // "<Name/>" gives no entry: its end event is passed over.
      ++skip_ends_;
      return;
    }
    inside_ = true;
    buf_.clear();
  }
  void end(std::string_view name) override {
    if (name != name_) return;
    if (skip_ends_ > 0) {
      --skip_ends_;
      return;
    }
    // An element with a start and an end but no text still gives an entry, an empty string.
    out.push_back(std::move(buf_));
    buf_.clear();
    inside_ = false;
  }
  void text(std::string_view data) override {
    if (inside_) buf_ += data;
  }
  std::vector<std::string> out;

 private:
  std::string_view name_;
  bool inside_ = false;
  int skip_ends_ = 0;
  std::string buf_;
};

}  // namespace

std::vector<std::string> xml_texts(std::string_view doc, std::string_view name) {
  TextsOf h(name);
  // Callers read whole replies and blocks cut out of them alike.
  xml::read_fragment(doc, h);
  return std::move(h.out);
}

// A plain text search, not a parse. The tag must be exactly "<name>", so "<Key>" does not match
// "<KeyCount>" or a tag with attributes. "<a>1</a><a>2</a>" gives "1" and "2"; a block without its
// closing tag ends the search, and the blocks found before it are returned.
std::vector<std::string> xml_blocks(std::string_view doc, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  std::string close = fmt::format("</{}>", name);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = doc.find(open, pos);
    if (at == std::string_view::npos) break;
    std::size_t inner = at + open.size();
    std::size_t end = doc.find(close, inner);
    if (end == std::string_view::npos) break;
    out.emplace_back(doc.substr(inner, end - inner));
    pos = end + close.size();
  }
  return out;
}

// The order of the tests decides the result. A 403 with SignatureDoesNotMatch must become an auth
// error, so the codes for bad credentials are tested before the bare status 403, and the status
// 500 range comes after the specific codes.
CoreError map_error(std::uint16_t status, std::string_view body, std::string_view resource) {
  auto codes = xml_texts(body, "Code");
  auto messages = xml_texts(body, "Message");
  std::string code = codes.empty() ? std::string() : codes.front();
  std::string message;
  if (!messages.empty()) {
    message = messages.front();
  } else {
    // A reply to HEAD has no body, so the text is then made from the status, as in "403
    // Forbidden".
    auto reason = http::reason_phrase(status);
    message = fmt::format("{} {}", status, reason ? *reason : std::string_view("<unknown status code>"));
  }
  if (status == 404 || code == "NoSuchKey" || code == "NoSuchBucket" || code == "NoSuchUpload")
    return CoreError::not_found(std::string(resource));
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "InvalidToken" ||
      code == "ExpiredToken")
    return CoreError::auth("the storage service rejected the access key or secret");
  if (status == 403 || code == "AccessDenied") return CoreError::permission(fmt::format("{}: {}", resource, message));
  if (code == "BucketNotEmpty") return CoreError::storage("the bucket is not empty");
  if (code == "BucketAlreadyExists" || code == "BucketAlreadyOwnedByYou")
    return CoreError::storage(fmt::format("bucket name is taken: {}", message));
  if (status >= 500) return CoreError::connection(fmt::format("storage service error {}: {}", status, message));
  return CoreError::storage(fmt::format("{}: {} {}", resource, code, message));
}

}  // namespace jyr_core::fs::s3
