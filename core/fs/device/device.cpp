/*
 * Turns file operations into JSON calls posted to one address and reads the answers back. Each
 * operation builds a Call; call_text and read_chunk send it through send_with_retry, which repeats
 * request while the far computer is offline, and then cap what they read. Listings and stats are
 * parsed straight from the body text, while the other JSON answers go through call. Transfers loop
 * over chunks and carry their own position, so the only state that changes between calls is the
 * online flag. Failed requests have the token masked in their error text.
 */
#include "core/fs/device/device.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/fs/entry_json.hpp"
#include "core/fs/http/http.hpp"
#include "core/json/json.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/timings.hpp"

namespace jyr_core::fs::device {

namespace {

// The longest JSON answer taken (a listing of a very large folder), and the longest error body read.
constexpr std::uint64_t kMaxJsonAnswer = 64ull << 20;
constexpr std::uint64_t kMaxErrorBody = 64u << 10;
constexpr std::string_view kNotFoundPrefix = "not found: ";

std::string masked(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // The search resumes behind the three stars just written, so a token made of stars cannot match
  // its own mask and loop for ever.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) text.replace(at, token.size(), "***");
  return text;
}

// An error whose text does not hold the token comes back untouched. Otherwise it is rebuilt with
// the masked text under the same kind, and a kind without a case below becomes Protocol.
CoreError masked_error(CoreError error, std::string_view token) {
  if (token.empty() || error.text().find(token) == std::string::npos) return error;
  auto text = masked(error.text(), token);
  switch (error.kind()) {
    case CoreError::Kind::Auth: return CoreError::auth(std::move(text));
    case CoreError::Kind::Permission: return CoreError::permission(std::move(text));
    case CoreError::Kind::NotFound: return CoreError::not_found(std::move(text));
    case CoreError::Kind::Tls: return CoreError::tls(std::move(text));
    case CoreError::Kind::Connection: return CoreError::connection(std::move(text));
    case CoreError::Kind::Database: return CoreError::database(std::move(text));
    default: return CoreError::protocol(std::move(text));
  }
}

Call path_call(std::string op, std::string_view path) {
  Call c;
  c.op = std::move(op);
  c.path = std::string(path);
  return c;
}

}  // namespace

std::string Call::text() const {
  // Built by hand in the fixed key order; the values are written by the JSON writer.
  std::string out = "{";
  auto member = [&](std::string_view key, const Json& value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    // Invalid UTF-8 in a value is replaced; with the default handler dump would throw.
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (data) {
    // Base64 needs no escaping: written as it is, without a copy through the JSON writer.
    if (out.size() > 1) out += ',';
    out += "\"data\":\"";
    out += *data;
    out += '"';
  }
  if (len) member("len", *len);
  if (offset) member("offset", *offset);
  member("op", op);
  if (path) member("path", *path);
  if (to) member("to", *to);
  if (truncate) member("truncate", *truncate);
  out += '}';
  return out;
}

CoreError status_error(int status, std::optional<std::string_view> body, std::string_view token) {
  std::string message = "the request failed";
  if (body) {
    if (auto j = json::decode_document(*body); j && j->is_object()) {
      if (auto m = j->find("message"); m != j->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  if (message.starts_with(kNotFoundPrefix)) message.erase(0, kNotFoundPrefix.size());
  message = masked(std::move(message), token);
  switch (status) {
    case 401: return CoreError::auth(std::move(message));
    case 403: return CoreError::permission(std::move(message));
    case 404: return CoreError::not_found(std::move(message));
    // A 503 whose message is "offline" becomes a Connection error with exactly that text, which is
    // what send_with_retry tests for.
    case 502:
    case 503:
    case 504: return CoreError::connection(std::move(message));
    default: return CoreError::protocol(std::move(message));
  }
}

Result<Json> decode_answer(std::string_view body) {
  auto j = json::decode_document(body);
  if (!j) return fail(json::to_core_error(j.error()));
  return std::move(*j);
}

std::string home_of(const Json& answer) { return answer.is_string() ? answer.get<std::string>() : std::string("/"); }

Result<std::vector<Entry>> list_of(std::string_view body) { return read_entries(body); }

Result<std::optional<Entry>> stat_of(std::string_view body) { return json::read<std::optional<Entry>>(body); }

Result<std::shared_ptr<DeviceFs>> DeviceFs::connect(std::string call_url, std::string token, std::string name,
                                                    std::chrono::milliseconds connect_timeout) {
  auto client = http::build_client(connect_timeout);
  if (!client) return fail(client.error());
  auto dev = std::make_shared<DeviceFs>(Fields{std::move(call_url), std::move(token), std::move(name), std::move(*client)});
  Call home;
  home.op = "home";
  auto probe = dev->request(home);
  if (!probe) return fail(probe.error());
  // Read to its end, so that its connection goes back to the pool; the answer itself is dropped.
  (void)probe->read_bytes(kMaxErrorBody);
  return dev;
}

Result<http::Response> DeviceFs::request(const Call& call, const runtime::CancelToken* cancel) {
  http::Request req{"POST", f_.endpoint};
  req.headers.push_back({"Authorization", fmt::format("Bearer {}", f_.token), true});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = http::Body::text(call.text());
  if (cancel) req.cancel = *cancel;
  auto resp = f_.client.send(std::move(req));
  if (!resp) return fail(masked_error(http::classify_error(resp.error()), f_.token));
  const int status = resp->status();
  if (status >= 200 && status < 300) return std::move(*resp);
  std::optional<std::string> body;
  // If the body cannot be read, this stays empty and status_error uses its general message; the
  // status still decides the kind.
  if (auto t = resp->read_text(kMaxErrorBody)) body = std::move(*t);
  // Nothing in this class sets the flag back, so after one 401 is_alive stays false for the life
  // of the object.
  if (status == 401) online_ = false;
  return fail(status_error(status, body, f_.token));
}

// Only the planned sleeps count towards the limit, not the time the requests take. With a wait of
// 10 s and a retry step of 3 s, it sleeps at 0, 3, 6 and 9 s waited, so at most five requests are
// sent before the offline error is returned. Any other error is returned at once.
Result<http::Response> DeviceFs::send_with_retry(const Call& call, const runtime::CancelToken* cancel) {
  const auto t = runtime::timings();
  const runtime::CancelToken never;
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto r = request(call, cancel);
    if (r || !r.error().is(CoreError::Kind::Connection) || r.error().text() != "offline" ||
        waited >= t.device_offline_wait)
      return r;
    // The sleep watches the caller's token, so a cancel ends the wait early; without one, a token
    // that is never cancelled takes its place.
    if (!runtime::sleep_for(cancel ? *cancel : never, t.device_offline_retry)) return fail(CoreError::cancelled());
    waited += t.device_offline_retry;
  }
}

Result<std::string> DeviceFs::call_text(const Call& call, const runtime::CancelToken* cancel) {
  auto resp = send_with_retry(call, cancel);
  if (!resp) return fail(resp.error());
  // Reading may go one byte past the cap, so an answer of exactly the cap passes and a longer one
  // is recognised as too large.
  auto body = resp->read_text(kMaxJsonAnswer + 1);
  if (!body) return fail(masked_error(http::classify_error(body.error()), f_.token));
  if (body->size() > kMaxJsonAnswer) return fail(CoreError::protocol("the computer's answer is too large"));
  return std::move(*body);
}

Result<Json> DeviceFs::call(const Call& call, const runtime::CancelToken* cancel) {
  auto body = call_text(call, cancel);
  if (!body) return fail(body.error());
  return decode_answer(*body);
}

Result<std::string> DeviceFs::home() {
  Call c;
  c.op = "home";
  auto answer = call(c);
  if (!answer) return fail(answer.error());
  return home_of(*answer);
}

Result<std::vector<Entry>> DeviceFs::list(std::string_view path) {
  auto body = call_text(path_call("list", path));
  if (!body) return fail(body.error());
  return list_of(*body);
}

Result<std::optional<Entry>> DeviceFs::stat(std::string_view path) {
  auto body = call_text(path_call("stat", path));
  if (!body) {
    // A 404 is a normal outcome here: it gives success with no entry, just as a JSON null does.
    if (body.error().is(CoreError::Kind::NotFound)) return std::optional<Entry>{};
    return fail(body.error());
  }
  return stat_of(*body);
}

// The answer's value is ignored, but call still decodes it, so a 2xx body that is not JSON fails
// the operation. remove_file, remove_dir and rename work the same way.
Result<void> DeviceFs::mkdir(std::string_view path) {
  auto r = call(path_call("mkdir", path));
  if (!r) return fail(r.error());
  return {};
}

Result<void> DeviceFs::remove_file(std::string_view path) {
  auto r = call(path_call("remove_file", path));
  if (!r) return fail(r.error());
  return {};
}

Result<void> DeviceFs::remove_dir(std::string_view path) {
  auto r = call(path_call("remove_dir", path));
  if (!r) return fail(r.error());
  return {};
}

Result<void> DeviceFs::rename(std::string_view from, std::string_view to) {
  auto c = path_call("rename", from);
  c.to = std::string(to);
  auto r = call(c);
  if (!r) return fail(r.error());
  return {};
}

Result<Bytes> DeviceFs::read_chunk(std::string_view path, std::uint64_t offset, std::uint64_t len,
                                   const runtime::CancelToken* cancel) {
  auto c = path_call("read", path);
  c.offset = offset;
  c.len = len;
  auto resp = send_with_retry(c, cancel);
  if (!resp) return fail(resp.error());
  // The extra byte makes an oversized answer visible, so it is refused and not silently cut to
  // length.
  auto bytes = resp->read_bytes(len + 1);
  if (!bytes) return fail(masked_error(http::classify_error(bytes.error()), f_.token));
  if (bytes->size() > len) return fail(CoreError::protocol("the computer sent more than was asked for"));
  return std::move(*bytes);
}

Result<std::uint64_t> DeviceFs::download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                         const runtime::CancelToken& cancel) {
  std::uint64_t pos = offset;
  for (;;) {
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    auto chunk = read_chunk(path, pos, kChunk, &cancel);
    if (!chunk) return fail(chunk.error());
    if (!chunk->empty()) {
      if (auto w = sink.write_all(*chunk); !w) return fail(w.error());
    }
    pos += chunk->size();
    // A chunk shorter than kChunk marks the end of the file. A file of 2.5 MiB read from 0 takes
    // three calls; one of exactly 2 MiB also takes three, the last one empty. The result counts
    // only the bytes moved by this call, without the starting offset.
    if (chunk->size() < kChunk) {
      if (auto f = sink.flush(); !f) return fail(f.error());
      return pos - offset;
    }
  }
}

// Splits the range into calls of at most kChunk: 2.5 MiB is asked for as 1, 1 and 0.5 MiB. A
// length of 0 makes no call, and a range that runs past the end of the file gives the shorter
// result. No cancel token reaches these calls.
Result<Bytes> DeviceFs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  Bytes out;
  while (out.size() < length) {
    const std::uint64_t ask = std::min<std::uint64_t>(length - out.size(), kChunk);
    auto chunk = read_chunk(path, offset + out.size(), ask, nullptr);
    if (!chunk) return fail(chunk.error());
    out.insert(out.end(), chunk->begin(), chunk->end());
    if (chunk->size() < ask) break;
  }
  return out;
}

Result<std::uint64_t> DeviceFs::upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                       const runtime::CancelToken& cancel) {
  std::uint64_t pos = offset;
  bool first = true;
  Bytes buf(kChunk);
  for (;;) {
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    std::size_t n = 0;
    // A reader may return less than was asked for, so the buffer is filled until it is full or the
    // source ends. The end test below relies on this: a part-filled buffer must mean the end.
    while (n < buf.size()) {
      auto r = source.read(std::span(buf).subspan(n));
      if (!r) return fail(r.error());
      if (*r == 0) break;
      n += *r;
    }
    // An empty source still sends one write without data, so the call reaches the other computer.
    // Later an empty buffer just ends the loop, as after a source of exactly 1 MiB.
    if (n == 0 && !first) return pos - offset;
    auto c = path_call("write", path);
    c.offset = pos;
    // Only the first write of an upload from 0 truncates; a resumed upload must keep the bytes
    // before its offset, and later chunks those already sent.
    c.truncate = first && offset == 0;
    // Base64 adds a third: a full chunk of 1048576 bytes becomes 1398104 characters.
    c.data = base64::encode(std::span<const std::uint8_t>(buf.data(), n));
    auto r = call(c, &cancel);
    if (!r) return fail(r.error());
    pos += n;
    first = false;
    if (n < buf.size()) return pos - offset;
  }
}

}  // namespace jyr_core::fs::device
