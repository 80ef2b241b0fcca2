/*
 * Loads a whole file into memory for editing and saves it back, using the stat, download and
 * upload calls of a file system backend. Reading goes from stat through a size-limited sink to the
 * content checks; writing goes from stat through the upload to a second stat. The size and
 * modification time returned by a read are what a later write_checked compares with the server, so
 * the caller has to keep them. Failures come back as error results.
 */
#include "core/textfile.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/fs/byte_io.hpp"
#include "core/runtime/cancel.hpp"
#include "core/text.hpp"

namespace jyr_core::textfile {

namespace {

// Collects a download into text and refuses the first write that would take it past the
// limit, cancelling the download so that nothing more is sent.
class LimitedText final : public fs::ByteWriter {
 public:
  LimitedText(std::string& out, std::uint64_t limit, runtime::CancelToken cancel)
      : out_(out), limit_(limit), cancel_(std::move(cancel)) {}

  Result<void> write_all(std::span<const std::uint8_t> data) override {
    // out_ never grows past limit_, so the subtraction cannot wrap. With 5,242,870 bytes held, a
    // chunk of 10 is accepted and one of 11 is refused whole, with none of it appended.
    if (data.size() > limit_ - out_.size()) {
      // Lets read_for_edit tell this refusal from other download failures, whatever error the
      // backend returns.
      over_ = true;
      cancel_.cancel();
      return fail(CoreError::invalid("the edit limit was reached"));
    }
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

  bool over() const { return over_; }

 private:
  std::string& out_;
  std::uint64_t limit_;
  runtime::CancelToken cancel_;
  bool over_ = false;
};

CoreError not_a_file(std::string_view path) { return CoreError::invalid(fmt::format("{} is not a file", path)); }

}  // namespace

bool is_utf8(std::string_view bytes) { return text::is_valid_utf8(bytes); }

Result<TextFile> read_for_edit(fs::FileSystem& fs, std::string_view path) {
  auto st = fs.stat(path);
  if (!st) return fail(std::move(st.error()));
  // Two layers: a failed stat was handled above, while an empty optional means that nothing exists
  // at the path.
  if (!*st) return fail(CoreError::not_found(std::string(path)));
  const fs::Entry& entry = **st;
  if (entry.kind != fs::EntryKind::File) return fail(not_a_file(path));
  // Refuses by the reported size before any transfer; the sink below covers files whose size
  // changes after this point.
  if (entry.size > kEditLimit) {
    return fail(CoreError::invalid(
        fmt::format("{} is too large to edit here ({} MB limit). Download it instead.", path, kEditLimit / 1048576)));
  }

  std::string content;
  content.reserve(static_cast<std::size_t>(entry.size));
  runtime::CancelToken cancel;
  LimitedText sink(content, kEditLimit, cancel);
  auto got = fs.download(path, 0, sink, cancel);
  // A file that grew after the stat is refused however the backend ended the download.
  if (sink.over()) return fail(CoreError::invalid(fmt::format("{} grew past the edit limit while reading", path)));
  if (!got) return fail(std::move(got.error()));

  // A NUL byte is valid UTF-8, so the check after this one would let it through.
  if (content.find('\0') != std::string::npos) {
    return fail(CoreError::invalid(fmt::format("{} looks like a binary file and can't be edited as text", path)));
  }
  if (!text::is_valid_utf8(content)) {
    return fail(CoreError::invalid(fmt::format("{} is not UTF-8 text and can't be edited safely", path)));
  }
  // Must be read before the return statement: the braces are evaluated left to right, so content
  // would already be moved from when the size is filled in.
  std::uint64_t size = content.size();
  return TextFile{std::string(path), std::move(content), size, entry.modified};
}

Result<TextFile> write_checked(fs::FileSystem& fs, std::string_view path, std::string_view content,
                               std::optional<std::int64_t> expected_modified,
                               std::optional<std::uint64_t> expected_size) {
  auto st = fs.stat(path);
  if (!st) return fail(std::move(st.error()));
  if (*st) {
    const fs::Entry& entry = **st;
    if (entry.kind != fs::EntryKind::File) return fail(not_a_file(path));
    // Also skipped when the backend reports no modification time; then the size alone can reveal a
    // change. A file opened at 120 bytes that now has 125 is refused either way.
    bool time_differs = expected_modified && entry.modified && *expected_modified != *entry.modified;
    bool size_differs = expected_size && *expected_size != entry.size;
    if (time_differs || size_differs) {
      return fail(CoreError::invalid(fmt::format(
          "{} was changed on the server after you opened it. Reload it, or save again to overwrite.", path)));
    }
  }

  fs::SpanReader reader(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  runtime::CancelToken cancel;
  auto written = fs.upload(path, 0, reader, cancel);
  if (!written) return fail(std::move(written.error()));

  auto after = fs.stat(path);
  if (!after) return fail(std::move(after.error()));
  if (!*after) return fail(CoreError::transfer(fmt::format("{} disappeared after saving", path)));
  const fs::Entry& saved = **after;
  // Both the upload's own count and the size from the new stat must equal the content. If 100
  // bytes were sent and the server lists 60, the save is reported as incomplete.
  if (content.size() != *written || saved.size != content.size()) {
    return fail(CoreError::integrity(fmt::format("saved {} bytes but the server reports {}; the file may be incomplete",
                                                 content.size(), saved.size)));
  }
  // The size and the time taken after the upload describe the saved file, so they can serve as the
  // expected values of the next save.
  return TextFile{std::string(path), std::string(), *written, saved.modified};
}

}  // namespace jyr_core::textfile
