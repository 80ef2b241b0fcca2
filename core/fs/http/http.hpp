#pragma once

// The routines the HTTP-based backends share on top of the client (core/fs/http/client.hpp):
// turning client failures into CoreErrors, reading HTTP dates and WebDAV hrefs, and copying a
// response body into a sink while watching a cancel token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/byte_io.hpp"
#include "core/fs/http/client.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs::http {

// The CoreError of a client failure, decided by libcurl's result code, never by its text:
// a time-out (also while connecting) is Connection "the server did not answer in time"; a
// failure to connect or to set up TLS is Tls when its description mentions "certificate" or
// "tls" (any case), else Connection with the description; libcurl's "Out of memory" is what the
// server sent not fitting its buffers, Protocol "the server sent a reply header longer than the
// 100 KiB one may have"; anything else is Connection with the description. A failure that is not
// the client's own (the request body's reader failed, the request was cancelled, an address too
// long to send) is that error.
CoreError classify_error(const Error& error);

// A redirect (a 3xx status other than 304): the client follows none, and asking again will not
// mend it, so it is Protocol "{what}: the server redirects to {where} (HTTP {status}); redirects
// are not followed", where is the Location header, else `fallback` (where the reply's body says
// to go), else "an address it does not give". None for any other status.
std::optional<CoreError> unfollowed_redirect(const Response& response, std::string_view what,
                                             std::string_view fallback = {});

// Unix seconds of an HTTP date: RFC 2822 (which covers "Sun, 06 Nov 1994 08:49:37 GMT"), then
// RFC 3339 ("2009-10-12T17:50:30.000Z"), then "%a, %d %b %Y %H:%M:%S GMT" read as UTC. Blanks
// around the text are ignored; none for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The remote path an href or URL names: the scheme and host of a URL dropped ("/" when nothing
// follows the host), "%XX" sequences decoded (a '%' without two hex digits stays), the bytes read
// as UTF-8 with ill-formed sequences replaced by U+FFFD.
std::string href_path(std::string_view href);

// The bytes of a text with its "%XX" sequences decoded (a '%' without two hex digits stays).
std::string percent_decode(std::string_view text);

// False for a name a listing must not hand on: empty, ".", "..", or holding '/', '\\', NUL, CR
// or LF. A server that sends one could make a caller leave the folder or write beside it.
bool listable_name(std::string_view name);

// Streams the rest of the response body into the sink and flushes it; answers the bytes written.
// Waiting for the next piece races the token (Cancelled); writing a piece does not. Sink failures
// are Io; a failure of the body stream goes through classify_error.
Result<std::uint64_t> copy_body(Response response, ByteWriter& sink, const runtime::CancelToken& cancel);

// copy_body for a download that asked for the file from `offset` on ("Range: bytes={offset}-").
// Above 0, a reply other than 206 is Protocol "the server cannot continue from the middle of a
// file": a whole file sent in answer would be appended after the bytes already there.
Result<std::uint64_t> copy_resumed_body(Response response, std::uint64_t offset, ByteWriter& sink,
                                        const runtime::CancelToken& cancel);

// The bytes a ranged GET of [offset, offset + length) answered: a 206 body, at most `length`
// bytes of it; any other reply is the whole file (the server ignored the range), read only as
// far as the range reaches and cut to it (empty when the file ends before `offset`).
Result<Bytes> read_range_body(Response& response, std::uint64_t offset, std::uint64_t length);

}  // namespace jyr_core::fs::http
