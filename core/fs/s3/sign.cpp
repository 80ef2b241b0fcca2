// AWS Signature Version 4 for S3 requests: addressing, canonical request, signing key.

#include <algorithm>
#include <ctime>

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/ascii.hpp"
#include "core/fs/s3/s3.hpp"

namespace jyr_core::fs::s3 {

namespace {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The high four bits come first, so the byte 0x0a becomes "0a". Signature Version 4 takes its
// hashes and signature in lower-case hex, whereas uri_encode has to write upper case.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

// Gives the raw digest bytes, not hex, because signed_request feeds one result in as the key of
// the next call. The bytes may include zeros, so the string is built from its length.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 character becomes two escapes.
// keep_slash is for object keys, whose slashes stay path separators; in a bucket name or a query
// part a slash becomes %2F.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

http::Request signed_request(const S3Fs& fs, const RequestDesc& d, std::chrono::system_clock::time_point now) {
  const S3Fs::Fields& f = fs.fields();

  // 1. Address.
  std::string host_value = f.host;
  std::string path;
  // Without a bucket the request goes to the service root and the key is ignored. A bucket name
  // with a dot stays in the path even when virtual_host is set, since a wildcard TLS certificate
  // covers just one label before the host.
  if (d.bucket.empty()) {
    path = "/";
  } else if (f.virtual_host && d.bucket.find('.') == std::string::npos) {
    host_value = d.bucket + "." + f.host;
    path = "/" + uri_encode(d.key, true);
  } else {
    path = "/" + uri_encode(d.bucket, false) + "/" + uri_encode(d.key, true);
    // An empty key would leave "/bucket/"; this makes it "/bucket".
    if (d.key.empty())
      while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  std::string url = f.scheme + "://" + host_value + path;

  // 2. Request time.
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string amz_date = stamp;
  // Cut from the same stamp, so the credential scope and x-amz-date cannot name different days.
  std::string date = amz_date.substr(0, 8);

  // 3. Payload hash: the body is never signed.
  std::string payload = (d.method == "GET" || d.method == "HEAD" || d.method == "DELETE") ? std::string(kEmptyHash)
                                                                                           : "UNSIGNED-PAYLOAD";

  // 4. Signed headers.
  Pairs signed_list = {{"host", host_value}, {"x-amz-date", amz_date}, {"x-amz-content-sha256", payload}};
  // The prefix is compared in lower case, so a caller must spell such names that way to have them
  // signed.
  for (const auto& h : d.headers)
    if (h.first.rfind("x-amz-", 0) == 0) signed_list.push_back(h);

  // 5. Canonical query.
  Pairs encoded;
  // Encoding comes before sorting because the canonical order is defined on the encoded text.
  for (const auto& [n, v] : d.query) encoded.emplace_back(uri_encode(n, false), uri_encode(v, false));
  Pairs canon_pairs = encoded;
  std::sort(canon_pairs.begin(), canon_pairs.end());
  std::string canon_query;
  for (const auto& [n, v] : canon_pairs) {
    if (!canon_query.empty()) canon_query += '&';
    // A parameter without a value still gets its equals sign: "uploads" is signed as "uploads=".
    canon_query += n + "=" + v;
  }

  // 6. Canonical headers.
  Pairs canon_headers;
  for (const auto& [n, v] : signed_list) canon_headers.emplace_back(ascii::to_lower(n), std::string(ascii::trim(v)));
  std::sort(canon_headers.begin(), canon_headers.end());
  std::string header_block, signed_names;
  for (const auto& [n, v] : canon_headers) {
    // Each header ends in a newline and the format below adds one more, which gives the blank line
    // required before the list of signed names.
    header_block += n + ":" + v + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += n;
  }

  // 7 to 11. Canonical request, scope, string to sign, key, signature.
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", d.method, path, canon_query, header_block, signed_names, payload);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, f.region);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256_hex(canonical));
  // Each HMAC is the key of the next, in the order of the scope: day, region, service, terminator.
  // A scope that differs from this chain makes the signature fail.
  std::string key = hmac(hmac(hmac(hmac("AWS4" + f.secret_key, date), f.region), "s3"), "aws4_request");
  std::string sig = hmac(key, to_sign);
  std::string signature = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  std::string authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                          f.access_key, scope, signed_names, signature);

  // 12. The request.
  if (!encoded.empty()) {
    std::vector<std::string> items;
    for (const auto& [n, v] : encoded) items.push_back(n + "=" + v);
    // Sorting whole items can differ from the canonical order: "a-b=1" precedes "a=1" here, as '-'
    // is below '=', while the pairs put "a" first. The signature still holds, because the server
    // sorts the parameters itself.
    std::sort(items.begin(), items.end());
    std::string q;
    for (const auto& item : items) {
      if (!q.empty()) q += '&';
      q += item;
    }
    url += "?" + q;
  }
  http::Request req;
  req.method = d.method;
  req.url = std::move(url);
  req.headers.push_back({"authorization", authorization, true});
  // Starts at 1 to leave out host, which is signed but not added here.
  for (std::size_t i = 1; i < signed_list.size(); ++i) req.headers.push_back({signed_list[i].first, signed_list[i].second});
  for (const auto& h : d.headers)
    if (h.first.rfind("x-amz-", 0) != 0) req.headers.push_back({h.first, h.second});
  return req;
}

}  // namespace jyr_core::fs::s3
