/*
 * Sends HTTP requests through libcurl, with one I/O thread per Pool driving the transfers of the
 * clients and responses that share it. Client::send checks the request, sets up a Transfer, queues
 * it with Pool::post and waits in pump until the reply's headers or the end arrive; the Response
 * it returns then hands out the body piece by piece. The libcurl callbacks run on the I/O thread
 * and meet the calling thread in the Transfer, under its mutex and condition variable. Both
 * directions are bounded: a full receive queue or an empty upload queue pauses the transfer, and
 * the calling thread queues an Unpause once it has made room or read more. A mutex of a Transfer
 * may be held while the Pool's is taken, never the other way round.
 */
#include "core/fs/http/client.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "core/ascii.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::http {

namespace {

// How much of a response body waits for its reader before the transfer is paused, and how much of
// a streamed request body is read ahead of the connection.
constexpr std::size_t kRecvBuffered = 4u << 20;
// The limit is tested before a read, so the queue can pass it by almost one piece: at 1,048,575
// bytes there is still room, and a full piece of 262,144 brings it to 1,310,719.
constexpr std::size_t kSendBuffered = 1u << 20;
// The size of one read from a streamed request body.
constexpr std::size_t kSendPiece = 256u << 10;
// libcurl's own receive and send buffers.
constexpr long kCurlBuffer = 256L << 10;

using ascii::iequals;

// The back also loses CR and LF, the front only blanks and tabs. A string of blanks alone becomes
// empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, for header names.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. Bytes from 0x80 up
  // stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of its string, so a zero byte would count as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Keeps CR, LF and NUL out of names and values, so that one header cannot end its line and begin
// another. An empty value passes, and so do bytes from 0x80 up; an empty name does not.
bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : h.value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool path_exists(const std::string& p, bool dir) {
  // stat follows symbolic links, so a link to a certificate file or folder counts as its target.
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return false;
  return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// The roots OpenSSL's default verify paths name: $SSL_CERT_FILE and $SSL_CERT_DIR when set, else
// the built-in file and folder.
std::string root_path(const char* env_name, const char* fallback) {
  const char* v = std::getenv(env_name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// curl_global_init runs once per process and its result is kept, so after a failure each later
// build_client reports the same error instead of trying again.
std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

}  // namespace

namespace detail {

// The state of one request, shared by the calling thread, the I/O thread and the queued commands
// through shared_ptr. Once it is posted, the reply, upload and end fields are touched under m; the
// settings are written before the post and only read afterwards. The libcurl handle holds raw
// pointers to this object and its error buffer, so the object must stay at its address until the
// handle is gone.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex m;
  std::condition_variable cv;

  // The reply so far.
  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  // Holds no empty pieces, so a reader can take any piece as progress. body_bytes is the sum of
  // the sizes queued here.
  std::deque<Bytes> body;
  std::size_t body_bytes = 0;
  bool recv_paused = false;

  // The request body: one held in memory is kept whole, so that it can go out again from its
  // start; a streamed one can start over only while none of it has gone out.
  Bytes memory;
  std::size_t memory_sent = 0;
  // Bytes of a streamed body handed to libcurl so far. Anything but zero means that the beginning
  // has left the queue and the body cannot be sent again.
  std::uint64_t stream_sent = 0;
  ByteReader* reader = nullptr;
  std::deque<Bytes> up;
  // How much of the first queued piece has gone out already. With a 100-byte piece and 30 bytes
  // sent it is 30, and up_bytes counts the other 70.
  std::size_t up_front_used = 0;
  std::size_t up_bytes = 0;
  // Starts true so that a request without a streamed body ends its upload at once; send clears it
  // when there is a reader.
  bool up_eof = true;
  bool up_abort = false;
  bool send_paused = false;
  std::optional<CoreError> body_error;
  // Sent once more on a new connection after its pooled one failed under it (Pool::resend_fresh).
  bool resent = false;

  // The end.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error_text;

  std::optional<runtime::CancelToken> cancel;
  // Atomic because the caller sets it and on_progress reads it without taking m.
  std::atomic<bool> abandoned{false};

  // The read time-out is an idle timer: every piece that arrives (or goes out) starts it again,
  // so a slow reply that keeps coming is never cut off, and one that stops ends after it.
  std::chrono::milliseconds read_timeout{120'000};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool idle_timed_out = false;

  ~Transfer() {
    // The handle goes first because it still refers to the header list, which libcurl neither
    // copies nor frees.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // True while the calling thread should read another piece. It turns false for good at the end of
  // the body or after a read error, so the reader is not called again after either.
  bool upload_room() const { return reader && !up_eof && !up_abort && up_bytes < kSendBuffered; }
};

// Owns the multi handle, its connections and the I/O thread. Other threads do not drive the
// transfers themselves: they queue commands and call curl_multi_wakeup, which libcurl allows from
// any thread.
struct Pool {
  enum class Op { Add, Unpause, Remove };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> t;
  };

  CURLM* multi = nullptr;
  runtime::TaskHandle io;
  std::mutex m;
  std::vector<Command> commands;
  bool stop = false;

  long connect_timeout_ms = 0;
  std::chrono::milliseconds read_timeout{120'000};
  long idle_s = 60;
  std::string ca_file;
  std::string ca_dir;

  // Owned by the I/O thread.
  std::map<CURL*, std::shared_ptr<Transfer>> live;

  // Runs when the last Client or Response lets go of the pool. Since send and Response hold a
  // reference while they wait, no caller is inside pump here.
  ~Pool() {
    {
      std::lock_guard g(m);
      stop = true;
    }
    if (multi) curl_multi_wakeup(multi);
    // The thread must have ended before live and the multi handle are touched below, as both are
    // its own while it runs.
    io.join();
    for (auto& [easy, t] : live) {
      // libcurl wants the easy handles taken out before the multi handle is cleaned up and before
      // they are freed themselves.
      curl_multi_remove_handle(multi, easy);
      std::lock_guard g(t->m);
      t->done = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
      t->cv.notify_all();
    }
    live.clear();
    commands.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  void post(Op op, std::shared_ptr<Transfer> t) {
    // Under the lock: the I/O thread replaces `multi` under it when the pool has been idle.
    std::lock_guard g(m);
    // Commands run in the order they were posted, so an Add comes before the Unpause or Remove of
    // the same transfer, even when one batch holds them all.
    commands.push_back({op, std::move(t)});
    curl_multi_wakeup(multi);
  }

  // libcurl sends a request again by itself when a pooled connection the server had closed fails
  // as the request's head goes out or before its reply begins, but not when the failure comes
  // while the body goes out ("Send failure: Broken pipe"): the server closed the connection, so
  // the request never reached it whole. It goes once more, on a new connection, when nothing of
  // the reply came and its body can start over.
  bool resend_fresh(CURL* easy, CURLcode code, Transfer& t) {
    if (code != CURLE_SEND_ERROR) return false;
    long connects = -1;
    // Zero new connections means that the request went out on a pooled one. A send error on a
    // connection opened for this very request is a real failure and is reported.
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
    {
      std::lock_guard g(t.m);
      // The resent flag limits this to one repeat. Any status line, even an interim one, shows
      // that the server answered, and then the request must not go out twice.
      if (t.resent || t.abandoned || t.status != 0 || t.headers_done) return false;
      if (t.reader && t.stream_sent != 0) return false;
      t.resent = true;
      t.memory_sent = 0;
      // Without this, the text of the first failure could be reported as the reason for the
      // second.
      t.errbuf[0] = '\0';
      t.last_activity = std::chrono::steady_clock::now();
    }
    // The transfer's lock is released by now, since libcurl may run callbacks that take it. The
    // entry in live stays, so that the end of the second attempt finds its Transfer.
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = live.find(easy);
    // A transfer ends here once; a later Remove or completion for the same handle finds no entry
    // and does nothing.
    if (it == live.end()) return;
    if (resend_fresh(easy, code, *it->second)) return;
    // This copy keeps the Transfer alive after the erase. Otherwise its destructor could free the
    // easy handle while it is still attached to the multi handle. The lock guard below is declared
    // later, so it unlocks before the copy is released.
    auto t = it->second;
    live.erase(it);
    curl_multi_remove_handle(multi, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard g(t->m);
    t->done = true;
    t->result = code;
    t->error_text = t->errbuf;
    // A transfer can end well without the blank line that on_header looks for. It still counts as
    // a reply, and libcurl's own status is used only when no status line was read.
    if (code == CURLE_OK && !t->headers_done) {
      t->headers_done = true;
      if (t->status == 0) t->status = static_cast<int>(status);
    }
    t->cv.notify_all();
  }

  void run() {
    auto last_busy = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<Command> batch;
      {
        std::lock_guard g(m);
        if (stop) return;
        // The batch is taken under the lock but carried out without it, because its commands take
        // Transfer locks and pump posts while holding one.
        batch.swap(commands);
        // libcurl drops a connection that is too old only when it would reuse it; a pool that
        // carried nothing for the idle time starts afresh, which closes its connections now.
        auto now = std::chrono::steady_clock::now();
        if (!live.empty() || !batch.empty()) {
          last_busy = now;
        } else if (now - last_busy >= std::chrono::seconds(idle_s)) {
          if (CURLM* fresh = curl_multi_init()) {
            curl_multi_cleanup(multi);
            multi = fresh;
          }
          // Starts the idle time again, so an unused pool gets a new handle once per idle time
          // rather than on each round.
          last_busy = now;
        }
      }
      for (auto& c : batch) {
        switch (c.op) {
          case Op::Add:
            if (curl_multi_add_handle(multi, c.t->easy) == CURLM_OK) {
              live[c.t->easy] = c.t;
            } else {
              std::lock_guard g(c.t->m);
              // The transfer never became live, so finish would not find it; the caller waiting in
              // pump has to be told here.
              c.t->done = true;
              c.t->result = CURLE_FAILED_INIT;
              c.t->cv.notify_all();
            }
            break;
          case Op::Unpause:
            if (live.count(c.t->easy)) {
              {
                // The time it was paused for our side was no silence of the server.
                std::lock_guard g(c.t->m);
                c.t->last_activity = std::chrono::steady_clock::now();
              }
              // Called without the Transfer's lock, because libcurl may deliver held-back data
              // through on_body at once, and that takes the same mutex. It resumes both
              // directions; one that is still blocked pauses itself again in its callback.
              curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
            }
            break;
          case Op::Remove:
            // A transfer that has already ended is no longer in live, so a late Remove is harmless
            // to it.
            if (live.count(c.t->easy)) finish(c.t->easy, CURLE_ABORTED_BY_CALLBACK);
            break;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // A wakeup sent before this call makes it return at once, so a command posted after the
      // batch was taken does not wait out the second.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

}  // namespace detail

using detail::Pool;
using detail::Transfer;

namespace {

// Receives one header line per call, status lines and the closing blank line included. It must
// return the full length, as libcurl takes any other value for a failure.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard g(t->m);
  t->last_activity = std::chrono::steady_clock::now();
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim (1xx) reply is replaced by the next one.
    t->headers.clear();
    t->headers_done = false;
    std::size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos) {
      // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" has it at index
      // 8, and indexes 9 to 11 give 4, 40, 404. Without a space the status is 0.
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
    }
    t->status = code;
  } else if (line.empty()) {
    // The blank line after an interim reply such as 100 does not wake the caller; the final status
    // line is still to come.
    if (t->status >= 200) {
      t->headers_done = true;
      t->cv.notify_all();
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // A line that begins with a blank continues the header before it: value "a" followed by the
    // line "  b" gives "a b".
    t->headers.back().value += ' ';
    t->headers.back().value += trim_ows(line);
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::lock_guard g(t->m);
  // Taking fewer bytes than offered makes libcurl end the transfer, which is wanted once nobody
  // reads the body.
  if (t->abandoned) return 0;
  // Tested before the piece is stored, so the queue may pass the limit by one piece. On a pause
  // libcurl keeps the refused data and offers it again after the Unpause, so nothing may be taken
  // here.
  if (t->body_bytes >= kRecvBuffered) {
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->headers_done = true;
  if (len > 0) {
    t->last_activity = std::chrono::steady_clock::now();
    t->body.emplace_back(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + len);
    t->body_bytes += len;
  }
  t->cv.notify_all();
  return len;
}

// Feeds the upload from memory or from the queue that pump fills. Returning 0 ends the body, so an
// empty queue whose reader has more to give must pause instead.
size_t on_send(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t room = size * n;
  std::lock_guard g(t->m);
  if (t->up_abort || t->abandoned) return CURL_READFUNC_ABORT;
  if (t->memory_sent < t->memory.size()) {
    // A body of 600,000 bytes with room for 262,144 goes out as 262,144, 262,144 and 75,712; the
    // call after that falls through to up_eof and returns 0.
    std::size_t take = std::min(room, t->memory.size() - t->memory_sent);
    std::memcpy(buf, t->memory.data() + t->memory_sent, take);
    t->memory_sent += take;
    return take;
  }
  std::size_t copied = 0;
  while (copied < room && !t->up.empty()) {
    Bytes& front = t->up.front();
    std::size_t take = std::min(room - copied, front.size() - t->up_front_used);
    std::memcpy(buf + copied, front.data() + t->up_front_used, take);
    copied += take;
    t->up_front_used += take;
    if (t->up_front_used == front.size()) {
      t->up.pop_front();
      t->up_front_used = 0;
    }
  }
  if (copied > 0) {
    t->last_activity = std::chrono::steady_clock::now();
    t->up_bytes -= copied;
    t->stream_sent += copied;
    // Sending has made room, so a caller waiting in pump can read the next piece.
    t->cv.notify_all();
    return copied;
  }
  if (t->up_eof) return 0;
  // Set under the lock together with the decision to pause, so that pump sees it after queueing a
  // piece and posts the Unpause.
  t->send_paused = true;
  t->cv.notify_all();
  return CURL_READFUNC_PAUSE;
}

// libcurl sends a request again on a new connection when a pooled one turns out to have been
// closed by the server (a keep-alive that timed out as the request went out); the body starts over.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard g(t->m);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // While nothing has been sent, the queued pieces still begin at the start of the body, so there
  // is nothing to rewind.
  if (t->reader) return t->stream_sent == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  t->memory_sent = 0;
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this regularly during a transfer, also when no data moves. A result other than 0
// ends the transfer with CURLE_ABORTED_BY_CALLBACK, and error_of later tells the causes apart.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abandoned) return 1;
  if (t->cancel && t->cancel->is_cancelled()) return 1;
  std::lock_guard g(t->m);
  const auto now = std::chrono::steady_clock::now();
  // Waiting for our own side (a full receive buffer, a request body still being read) is not
  // the server's silence.
  if (t->recv_paused || t->send_paused) {
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->read_timeout) {
    t->idle_timed_out = true;
    return 1;
  }
  return 0;
}

Error cancelled_error() {
  // Has the code and cause that error_of gives when on_progress notices the token, so callers see
  // one form of cancellation whichever thread was first.
  return Error{CURLE_ABORTED_BY_CALLBACK, "the request was cancelled", CoreError::cancelled()};
}

// The failure of a finished transfer (t->m held).
Error error_of(const Transfer& t) {
  Error e;
  e.code = static_cast<int>(t.result);
  e.description = t.error_text.empty() ? std::string(curl_easy_strerror(t.result)) : t.error_text;
  // The order matters: the idle time-out, a failed body read and a cancel can all end as the same
  // libcurl abort, and only the recorded state tells which it was. The time-out gets libcurl's own
  // time-out code, so that is_timeout holds for it.
  if (t.idle_timed_out) {
    e.code = CURLE_OPERATION_TIMEDOUT;
    e.description = fmt::format("nothing arrived for {} ms", t.read_timeout.count());
  } else if (t.body_error) {
    e.cause = t.body_error;
  } else if (t.result == CURLE_ABORTED_BY_CALLBACK && t.cancel && t.cancel->is_cancelled()) {
    e.cause = CoreError::cancelled();
  }
  return e;
}

// Waits until `ready` holds, reading the request body on this thread whenever the connection has
// room for more of it. False when the token was cancelled first.
template <class Pred>
bool pump(Pool& pool, const std::shared_ptr<Transfer>& tp, const runtime::CancelToken* cancel, Pred ready) {
  Transfer& t = *tp;
  std::unique_lock lk(t.m);
  for (;;) {
    // Asked before the token, so a result that is already there is delivered even when the cancel
    // came too.
    if (ready()) return true;
    if (cancel && cancel->is_cancelled()) return false;
    if (t.upload_room()) {
      // The reader may block for long, so it runs without the lock; the callbacks can go on
      // sending and receiving meanwhile.
      lk.unlock();
      Bytes piece(kSendPiece);
      auto n = t.reader->read(piece);
      lk.lock();
      if (!n) {
        // The read error is kept in body_error, and on_send then aborts the transfer; error_of
        // puts this error in as the cause.
        t.up_abort = true;
        t.body_error = n.error();
      } else if (*n == 0) {
        t.up_eof = true;
      } else {
        piece.resize(*n);
        t.up_bytes += *n;
        t.up.push_back(std::move(piece));
      }
      // The end of the body needs the Unpause as well: on_send has to be called once more to
      // return 0. An abort posts it in any case, so that the I/O thread wakes up and acts on it.
      if (t.send_paused || t.up_abort) {
        t.send_paused = false;
        pool.post(Pool::Op::Unpause, tp);
      }
      continue;
    }
    // Room for the upload ends the wait too, as this thread is the one that has to fill it.
    auto wake = [&] { return ready() || t.upload_room(); };
    if (cancel) {
      if (!cancel->wait_until_or_cancel(lk, t.cv, wake)) return false;
    } else {
      t.cv.wait(lk, wake);
    }
  }
}

// Gives the first charset parameter without its quotes, or an empty string when there is none:
// text/html; Charset="ISO-8859-1" gives ISO-8859-1.
std::string charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  std::string_view ct = *content_type;
  std::size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string_view::npos) {
    // Steps past the semicolon, so that each round looks at the next parameter and the search
    // moves on.
    ++pos;
    std::string_view param = ct.substr(pos);
    std::size_t end = param.find(';');
    param = trim_ows(param.substr(0, end));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim_ows(param.substr(0, eq)), "charset")) continue;
    std::string_view v = trim_ows(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string decode_text(const Bytes& bytes, const std::string& charset) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8")) return text::lossy_utf8(raw);
  UErrorCode status = U_ZERO_ERROR;
  // Opened only to learn whether ICU knows the name, which comes from the server; an unknown one
  // falls back to UTF-8 decoding.
  UConverter* conv = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || !conv) return text::lossy_utf8(raw);
  ucnv_close(conv);
  icu::UnicodeString u(raw.data(), static_cast<int32_t>(raw.size()), charset.c_str());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// ---- Body ----

Body Body::bytes(Bytes data) {
  Body b;
  b.kind_ = Kind::Memory;
  b.length_ = data.size();
  b.data_ = std::move(data);
  return b;
}

Body Body::text(std::string_view data) { return bytes(Bytes(data.begin(), data.end())); }

// Keeps a pointer to the reader and does not own it. The reader must outlive send and, when the
// reply begins before the upload has ended, the reading of the Response too, since next_piece goes
// on feeding the upload. Without a length the size is sent as unknown.
Body Body::stream(ByteReader& reader, std::optional<std::uint64_t> length) {
  Body b;
  b.kind_ = Kind::Stream;
  b.reader_ = &reader;
  b.length_ = length;
  return b;
}

// ---- Error ----

bool Error::is_timeout() const { return code == CURLE_OPERATION_TIMEDOUT; }

bool Error::is_oversized_reply() const { return code == CURLE_OUT_OF_MEMORY; }

// Covers name resolution, connecting and TLS set-up. A connect that ran out of time carries
// libcurl's time-out code and counts for is_timeout instead.
bool Error::is_connect() const {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// ---- Response ----

Response::Response(std::shared_ptr<Pool> pool, std::shared_ptr<Transfer> t) : pool_(std::move(pool)), t_(std::move(t)) {
  // Status and headers are copied once, so they can be read later without the lock and stay
  // available after the transfer is dropped. Header lines that arrive after the body are not seen
  // here.
  std::lock_guard g(t_->m);
  status_ = t_->status;
  headers_ = t_->headers;
}

Response::Response(Response&& o) noexcept
    : pool_(std::move(o.pool_)), t_(std::move(o.t_)), status_(o.status_), headers_(std::move(o.headers_)),
      finished_(o.finished_) {
  // The source counts as finished, so its destructor does not remove the transfer that now belongs
  // to this object.
  o.finished_ = true;
}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    // Ends the transfer held so far; otherwise it would go on in the pool with nobody to read it.
    abandon();
    pool_ = std::move(o.pool_);
    t_ = std::move(o.t_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    finished_ = o.finished_;
    o.finished_ = true;
  }
  return *this;
}

Response::~Response() { abandon(); }

void Response::abandon() {
  if (t_ && !finished_) {
    // Set before the command is posted, so the callbacks stop the transfer even if they run before
    // the Remove is handled.
    t_->abandoned = true;
    pool_->post(Pool::Op::Remove, t_);
  }
  finished_ = true;
  t_.reset();
  pool_.reset();
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  // With repeated headers the first one wins. The view points into this Response's own headers.
  for (const auto& h : headers_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Gives the next piece, or none at the end of the body. A cancel leaves the transfer in place, and
// dropping the Response is what removes it.
HttpResult<std::optional<Bytes>> Response::next_piece(const runtime::CancelToken* cancel) {
  if (!t_ || finished_) return std::optional<Bytes>{};
  Transfer& t = *t_;
  bool ok = pump(*pool_, t_, cancel, [&] { return !t.body.empty() || t.done; });
  if (!ok) return tl::unexpected(cancelled_error());
  std::unique_lock lk(t.m);
  if (!t.body.empty()) {
    Bytes piece = std::move(t.body.front());
    t.body.pop_front();
    t.body_bytes -= piece.size();
    // The transfer goes on as soon as the queue is below its limit. Clearing the flag under the
    // lock keeps later calls from posting the same Unpause again.
    if (t.recv_paused && t.body_bytes < kRecvBuffered) {
      t.recv_paused = false;
      pool_->post(Pool::Op::Unpause, t_);
    }
    return std::optional<Bytes>(std::move(piece));
  }
  // Reached only with an empty queue, so what arrived before a failure is handed out first.
  // finished_ stays false here, and a further call gives the same error again.
  if (t.result != CURLE_OK) return tl::unexpected(error_of(t));
  lk.unlock();
  finished_ = true;
  return std::optional<Bytes>{};
}

// Cuts the body at the limit without an error: with a limit of 10 and pieces of 6 and 8 bytes it
// takes 6 and then 4. A limit of 0 reads nothing and drops the transfer. A failure before the
// limit discards what was read.
HttpResult<Bytes> Response::read_bytes(std::uint64_t limit) {
  Bytes out;
  while (out.size() < limit) {
    auto piece = next_piece();
    if (!piece) return tl::unexpected(piece.error());
    if (!*piece) return out;
    std::uint64_t room = limit - out.size();
    if ((*piece)->size() > room) {
      out.insert(out.end(), (*piece)->begin(), (*piece)->begin() + static_cast<std::ptrdiff_t>(room));
      break;
    }
    out.insert(out.end(), (*piece)->begin(), (*piece)->end());
  }
  // Enough: the rest of the body is not fetched.
  abandon();
  return out;
}

HttpResult<std::string> Response::read_text(std::uint64_t limit) {
  std::string charset = charset_of(header("content-type"));
  auto bytes = read_bytes(limit);
  if (!bytes) return tl::unexpected(bytes.error());
  return decode_text(*bytes, charset);
}

// ---- Client ----

HttpResult<Response> Client::send(Request req) const {
  if (!pool_) return tl::unexpected(Error{CURLE_FAILED_INIT, "the HTTP client was not set up", {}});
  // libcurl refuses a request larger than its buffer with "Out of memory"; an address that long
  // (a name of a megabyte that a server listed) is refused here with what it is.
  if (req.url.size() > kMaxUrlBytes) {
    return tl::unexpected(Error{CURLE_URL_MALFORMAT, "",
                                CoreError::invalid(fmt::format("the address is {} bytes long; a request may have at most {}",
                                                               req.url.size(), kMaxUrlBytes))});
  }
  for (const auto& h : req.headers) {
    if (!valid_header(h))
      return tl::unexpected(Error{CURLE_BAD_FUNCTION_ARGUMENT, fmt::format("invalid HTTP header: {}", h.name), {}});
  }
  auto t = std::make_shared<Transfer>();
  // From here on the Transfer's destructor frees the handle and the header list, so the early
  // returns need no clean-up.
  t->easy = curl_easy_init();
  if (!t->easy) return tl::unexpected(Error{CURLE_FAILED_INIT, "cannot start an HTTP request", {}});
  CURL* e = t->easy;
  const Pool& p = *pool_;
  // libcurl copies string options such as this one and the user agent, so the request's strings
  // and temporaries need not outlive the call.
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary response with its 3xx status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which do not suit a process with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, p.connect_timeout_ms);
  // Zero would mean no limit to libcurl, so the shortest time passed on is 1 ms.
  if (req.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(req.total_timeout->count())));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, p.idle_s);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // nullptr clears a location built into libcurl, so the roots come from the paths that
  // build_client found.
  curl_easy_setopt(e, CURLOPT_CAINFO, p.ca_file.empty() ? nullptr : p.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, p.ca_dir.empty() ? nullptr : p.ca_dir.c_str());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBuffer);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kCurlBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_send);
  curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  // Without this libcurl does not call on_progress, and neither the request's token nor the idle
  // timer would end a transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // PUT and POST count as having a body even when it is empty, so they go out with a length of 0.
  bool has_body = !req.body.empty() || req.method == "PUT" || req.method == "POST";
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !has_body) {
    // Tells libcurl that no body follows. With only the method name changed it would wait for the
    // bytes that the reply's Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    // The upload option implies PUT, so any other method has to be named.
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    std::optional<std::uint64_t> length = req.body.empty() ? std::optional<std::uint64_t>(0) : req.body.length_;
    // -1 stands for an unknown length, which HTTP/1.1 sends in chunks.
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t(-1));
    if (req.body.kind_ == Body::Kind::Memory) {
      t->memory = std::move(req.body.data_);
    } else if (req.body.kind_ == Body::Kind::Stream) {
      t->reader = req.body.reader_;
      t->up_eof = false;
    }
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& h : req.headers) {
    // In libcurl's header list "Name;" sends a header with an empty value, while "Name:" removes
    // it; the Expect entry below relies on the second form.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" before a body.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  t->cancel = req.cancel;
  // A reply that is made whole before it is sent may stay silent for as long as the whole
  // request may take.
  t->read_timeout = req.total_timeout ? std::max(p.read_timeout, *req.total_timeout) : p.read_timeout;
  t->last_activity = std::chrono::steady_clock::now();

  auto pool = pool_;
  // From here on the easy handle belongs to the I/O thread, so every option, the token and the
  // time-outs must be set before this.
  pool->post(Pool::Op::Add, t);
  const runtime::CancelToken* cancel = req.cancel ? &*req.cancel : nullptr;
  bool ok = pump(*pool, t, cancel, [&] { return t->headers_done || t->done; });
  if (!ok) {
    // No Response exists yet to drop the transfer, so it is done here.
    t->abandoned = true;
    pool->post(Pool::Op::Remove, t);
    return tl::unexpected(cancelled_error());
  }
  {
    std::lock_guard g(t->m);
    // A reply whose headers arrived is a response even when its body then failed: the body's
    // reader sees the failure.
    if (t->done && t->result != CURLE_OK && !t->headers_done) return tl::unexpected(error_of(*t));
  }
  return Response(std::move(pool), std::move(t));
}

Result<Client> build_client(std::chrono::milliseconds connect_timeout) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK)
    return fail(CoreError::connection(fmt::format("cannot set up HTTPS: {}", curl_easy_strerror(g_curl_init))));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL))
    return fail(CoreError::connection("cannot set up HTTPS: the HTTP library has no TLS support"));

  auto pool = std::make_shared<Pool>();
  pool->multi = curl_multi_init();
  if (!pool->multi) return fail(CoreError::connection("cannot set up HTTPS: cannot start the HTTP library"));
  auto timings = runtime::timings();
  // At least 1, because libcurl reads 0 as its own default connect time-out.
  pool->connect_timeout_ms = std::max<long>(1, static_cast<long>(connect_timeout.count()));
  pool->read_timeout = std::max(timings.http_read_timeout, std::chrono::milliseconds(1));
  // Rounded up to whole seconds, so 1,500 ms gives 2 and 60,000 ms gives 60. At least 1, since 0
  // would switch off libcurl's age limit for connections.
  pool->idle_s = std::max<long>(1, static_cast<long>((timings.http_pool_idle.count() + 999) / 1000));
  std::string file = root_path(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::string dir = root_path(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (path_exists(file, false)) pool->ca_file = file;
  if (path_exists(dir, true)) pool->ca_dir = dir;

  // The thread gets a plain pointer: a shared_ptr would keep the pool alive from inside, and the
  // destructor that stops the thread would never run.
  Pool* raw = pool.get();
  pool->io = runtime::spawn("http-io", [raw] { raw->run(); });
  if (!pool->io) return fail(CoreError::connection("cannot set up HTTPS: no thread for the HTTP client"));
  return Client(std::move(pool));
}

// Gives none for a status that is not listed, such as 306 or 499. The views point to string
// literals and stay valid.
std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string basic_auth(std::string_view user, std::string_view password) {
  std::string plain = fmt::format("{}:{}", user, password);
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock adds. For "a:b" that is 4 * 1 + 1 = 5; the call returns 4, and the resize
  // drops the NUL and leaves "YTpi".
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

}  // namespace jyr_core::fs::http
