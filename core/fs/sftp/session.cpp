/*
 * Opens a logged-in SSH session along the requested route and hands it to an SshConnection.
 * open_routed_session fixes one deadline for the whole route, and each hop gets a socket (through
 * a proxy, a tunnel or plain TCP), then passes it to establish_session for handshake, host-key
 * check and login, in that order. With a jump host the first session must already run on its own
 * I/O thread, because it carries the bytes of the second handshake. Helper threads enforce the
 * deadline on blocking calls, and a shared timed_out flag lets the route report one time-out error
 * whichever step was cut.
 */
#include "core/fs/sftp/session.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/fs/sftp/errors.hpp"
#include "core/fs/sftp/wire.hpp"
#include "core/log/log.hpp"
#include "core/runtime/task.hpp"
#include "core/unicode.hpp"

namespace jyr_core::fs::sftp {

namespace {

constexpr const char* kTarget = "jyr_core::fs::sftp";
using Clock = std::chrono::steady_clock;

// The cipher order every handshake offers.
constexpr const char* kCiphers =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
// libssh's usual host-key order.
constexpr const char* kHostKeys[] = {"ssh-ed25519",
                                     "ecdsa-sha2-nistp521",
                                     "ecdsa-sha2-nistp384",
                                     "ecdsa-sha2-nistp256",
                                     "sk-ssh-ed25519@openssh.com",
                                     "sk-ecdsa-sha2-nistp256@openssh.com",
                                     "rsa-sha2-512",
                                     "rsa-sha2-256",
                                     "ssh-rsa"};

// The known-hosts files libssh is given. The program checks host keys itself, but libssh still
// reads these files while it negotiates (to put the host-key types they hold first), and warns on
// every connect when a path is missing or, like /dev/null, not a regular file. An empty file of
// this process's own (anonymous, closed on exec) gives it nothing to read and nothing to warn of.
const char* no_known_hosts() {
  // Made once per process, and the descriptor is deliberately kept open: the /proc/self/fd path
  // names the file only while it is. If memfd_create fails, /dev/null still gives nothing to read.
  static const std::string path = [] {
    const int fd = ::memfd_create("jyr-no-known-hosts", MFD_CLOEXEC);
    return fd < 0 ? std::string("/dev/null") : fmt::format("/proc/self/fd/{}", fd);
  }();
  return path.c_str();
}

// Owns a session until release() hands it to SshConnection::start. Every early return during the
// connect phase therefore disconnects and frees it, in that order, as ssh_free ends the handle.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// libssh reports "no error" as an empty string, so both null and empty take the fallback.
std::string lib_error(ssh_session s, std::string_view fallback) {
  const char* e = ssh_get_error(s);
  return (e && *e) ? std::string(e) : std::string(fallback);
}

// A failed library request of the connect phase: a closed or broken transport is Connection.
CoreError request_error(ssh_session s, std::string_view fallback) {
  std::string text = lib_error(s, fallback);
  // The kind has to be read from the session state and the wording, since the request's return
  // code doesn't tell a dead transport from a refusal. A text such as "Socket error: Connection
  // reset by peer" becomes Connection, while a failed key exchange on a live socket becomes
  // Protocol.
  bool transport = !ssh_is_connected(s) || text.find("Socket error") != std::string::npos ||
                   text.find("disconnect") != std::string::npos || text.find("closed") != std::string::npos;
  return map_ssh_error(transport ? SshFailure::Disconnected : SshFailure::Other, std::move(text));
}

// Shuts a socket down when the deadline passes, unless stopped first. The connect phase owns
// the socket alone, so this is how a blocked libssh call ends at the deadline.
class Watchdog {
 public:
  // The task captures copies of the shared flag and the token rather than this object. wait_for
  // gives false when the time ran out without a cancel.
  Watchdog(int fd, Clock::time_point deadline) {
    auto fired = fired_;
    auto stop = stop_;
    task_ = runtime::spawn("ssh-connect-deadline", [fd, deadline, fired, stop] {
      auto left = deadline - Clock::now();
      if (!stop.wait_for(left)) {
        // Set before the shutdown, so that whoever is woken by the dead socket already sees
        // fired() as true.
        fired->store(true);
        ::shutdown(fd, SHUT_RDWR);
      }
    });
  }
  ~Watchdog() { disarm(); }
  // Joining matters as much as cancelling: once this returns, no shutdown can hit the descriptor
  // any more, and fired() has its final value. It runs a second time from the destructor after an
  // explicit call.
  void disarm() {
    stop_.cancel();
    task_.join();
  }
  bool fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  runtime::CancelToken stop_;
  runtime::TaskHandle task_;
};

// A TCP connection to host:port within the deadline, with no-delay on.
Result<int> tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return fail(map_ssh_error(SshFailure::Io, fmt::format("failed to resolve {}: {}", host, gai_strerror(gai))));
  // Frees the address list on every return below, including those from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking from the start, so that connect returns at once and the wait happens in poll,
    // where the deadline can bound it.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = IoError::from_errno(errno).description;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The deadline covers all addresses together, so running out here ends the whole attempt
        // instead of moving on to the next address.
        if (left <= 0) {
          ::close(fd);
          return fail(CoreError::connection("timed out"));
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of at most a second and recomputes the rest each time: with 2500 ms left
        // the polls last about 1000, 1000 and 500 ms. A slice that ends empty just loops back to
        // the deadline check.
        int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) continue;
        // Writable only means the attempt has finished; SO_ERROR says how. The result is copied to
        // errno so that the failure branch below reads it just as it does for a connect that
        // failed at once.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
        break;
      }
    }
    if (rc != 0) {
      // Only the failure of the last address tried is reported if none connects.
      last = IoError::from_errno(errno).description;
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The caller gets an ordinary blocking descriptor; the non-blocking mode served only the timed
    // connect.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return fail(map_ssh_error(SshFailure::Io, last));
}

// ---- the SSH agent ----

// One identity of the agent: its public blob and its key type.
struct AgentIdentity {
  std::string blob;
  std::string type;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that has gone into
// an EPIPE error instead of a SIGPIPE that would end the process.
Result<void> write_full(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(CoreError::io(IoError::from_errno(errno)));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns exactly len bytes or an error, never a short string: an end of stream in the middle of a
// message counts as a failure.
Result<std::string> read_full(int fd, std::size_t len) {
  std::string out(len, '\0');
  std::size_t off = 0;
  while (off < len) {
    ssize_t n = ::recv(fd, out.data() + off, len - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io(IoError::from_errno(errno)));
    if (n == 0) return fail(CoreError::io(IoKind::UnexpectedEof, "the agent closed the connection"));
    off += static_cast<std::size_t>(n);
  }
  return out;
}

// One message of the agent protocol: the body without its length.
Result<std::string> agent_read(int fd) {
  auto head = read_full(fd, 4);
  if (!head) return fail(head.error());
  std::uint32_t len = 0;
  // The length is big-endian, so the bytes 00 00 01 2C give 300. The cast to unsigned keeps a byte
  // of 0x80 or more from being sign-extended into the upper bits.
  for (char c : *head) len = (len << 8) | static_cast<std::uint8_t>(c);
  // The upper limit bounds the allocation that a peer can cause with a four-byte header. Refusing
  // zero means a successful read has at least one byte, which OneKeyAgent::serve relies on when it
  // reads the type.
  if (len == 0 || len > 256 * 1024) return fail(CoreError::protocol("bad message from the SSH agent"));
  return read_full(fd, len);
}

std::string with_length(const std::string& body) {
  std::string out(4, '\0');
  auto len = static_cast<std::uint32_t>(body.size());
  // Writes the length most significant byte first, the reverse of agent_read: shifts of 24, 16, 8
  // and 0 turn 300 into 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (24 - 8 * i));
  return out + body;
}

Result<int> agent_connect() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return fail(CoreError::io(IoKind::NotFound, "SSH_AUTH_SOCK is not set"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array is refused too, because strcpy also writes the terminating zero.
  if (std::strlen(path) >= sizeof addr.sun_path) return fail(CoreError::io(IoKind::InvalidInput, "SSH_AUTH_SOCK is too long"));
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(CoreError::io(IoError::from_errno(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before the close, which could overwrite errno.
    auto err = CoreError::io(IoError::from_errno(errno, path));
    ::close(fd);
    return fail(err);
  }
  return fd;
}

Result<std::vector<AgentIdentity>> agent_identities(int fd) {
  // A one-byte request of type 0x0b (11) asks for the key list, and a reply of type 12 carries it;
  // serve answers the same pair on the other side.
  if (auto w = write_full(fd, with_length(std::string(1, '\x0b'))); !w) return fail(w.error());
  auto reply = agent_read(fd);
  if (!reply) return fail(reply.error());
  wire::Reader r(std::span(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size()));
  auto type = r.u8();
  if (!type || *type != 12) return fail(CoreError::protocol("the agent refused to list its keys"));
  auto count = r.u32();
  // Each entry needs at least two four-byte lengths, one for the blob and one for the comment, so
  // 80 remaining bytes can hold no more than 10 entries. A larger count is refused before the loop
  // starts.
  if (!count || *count > r.remaining() / 8) return fail(CoreError::protocol("bad key list from the SSH agent"));
  std::vector<AgentIdentity> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.str();
    // The comment isn't used but must be read to reach the next entry; a failed blob also leaves
    // it empty, so one test covers both.
    auto comment = blob ? r.str() : std::nullopt;
    if (!comment) return fail(CoreError::protocol("bad key list from the SSH agent"));
    // The key type is the first string inside the public blob. A blob that doesn't start with one
    // is still listed, with an empty type.
    wire::Reader br(std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
    auto t = br.str();
    out.push_back(AgentIdentity{std::string(*blob), t ? std::string(*t) : std::string()});
  }
  return out;
}

// Offers libssh one agent identity at a time: its agent socket is one end of a socketpair whose
// other end answers the identity list with the current key alone and passes signature requests
// to the real agent.
class OneKeyAgent {
 public:
  OneKeyAgent(int real_agent_fd, int served_fd) : real_(real_agent_fd), fd_(served_fd) {
    task_ = runtime::spawn("ssh-agent-filter", [this] { serve(); });
  }
  // The shutdown wakes the thread blocked in agent_read, which then fails and ends serve. The
  // descriptor is closed only after the join, so its number can't be reused while the thread might
  // still touch it.
  ~OneKeyAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.join();
    ::close(fd_);
  }
  // Must be called before each ssh_userauth_agent call, since serve lists whatever key is current
  // when libssh asks. The mutex is needed because serve runs on its own thread.
  void offer(const AgentIdentity& id) {
    std::lock_guard lk(mu_);
    current_ = id.blob;
  }
  std::string last_failure() {
    std::lock_guard lk(mu_);
    return last_failure_;
  }

 private:
  // Handles one request at a time until the libssh end closes or a write fails. Each request gets
  // exactly one reply, even when the real agent fails, because libssh would otherwise wait for an
  // answer that never comes.
  void serve() {
    for (;;) {
      auto msg = agent_read(fd_);
      if (!msg) return;
      std::string reply;
      auto type = static_cast<std::uint8_t>((*msg)[0]);
      if (type == 11) {
        std::string blob;
        {
          std::lock_guard lk(mu_);
          blob = current_;
        }
        wire::Packet p(12, std::nullopt);
        // A list with a count of 1, the current key and an empty comment. The packet's own
        // four-byte length is cut off, as with_length puts one in front of every reply below.
        p.u32(1).str(blob).str("");
        auto& b = p.finish();
        reply.assign(b.begin() + 4, b.end());
      } else if (type == 13) {
        // The request goes to the real agent unchanged and its answer comes back unchanged,
        // refusals included. The mutex isn't held meanwhile, so a slow agent doesn't block offer
        // or last_failure.
        auto sent = write_full(real_, with_length(*msg));
        auto answer = sent ? agent_read(real_) : Result<std::string>(tl::unexpected(sent.error()));
        if (answer) {
          reply = *answer;
          if (!reply.empty() && static_cast<std::uint8_t>(reply[0]) != 14) {
            std::lock_guard lk(mu_);
            last_failure_ = "the agent refused to sign";
          }
        } else {
          std::lock_guard lk(mu_);
          last_failure_ = answer.error().display();
          reply = std::string(1, '\x05');
        }
      } else {
        reply = std::string(1, '\x05');  // SSH_AGENT_FAILURE
      }
      if (!write_full(fd_, with_length(reply))) return;
    }
  }

  int real_;
  int fd_;
  std::mutex mu_;
  std::string current_;
  std::string last_failure_;
  runtime::TaskHandle task_;
};

// Partial means that the server accepted this step but demands a further method before the login
// is complete.
enum class Verdict { Accepted, Refused, Partial };

struct LoginResult {
  Verdict verdict = Verdict::Refused;
  bool interactive_remains = false;
};

LoginResult login_result(ssh_session s, int rc) {
  LoginResult r;
  r.verdict = rc == SSH_AUTH_SUCCESS ? Verdict::Accepted : rc == SSH_AUTH_PARTIAL ? Verdict::Partial : Verdict::Refused;
  // Asks which methods the server would still take. This is of use only when the login isn't
  // finished, as it decides whether keyboard-interactive can follow.
  if (r.verdict != Verdict::Accepted) r.interactive_remains = (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0;
  return r;
}

// Tries the agent's keys one by one, so that each has its own result; a single libssh call over
// the full list would hide which key led to a partial success. Reaching the end returns the last
// refusal, or a plain Refused if no key gave a result.
Result<LoginResult> auth_agent(ssh_session s) {
  auto real = agent_connect();
  if (!real)
    return fail(CoreError::auth(fmt::format("no SSH agent is running ({}); start one or add your key with ssh-add",
                                            real.error().io_error().description)));
  // Declared before the filter so that it is destroyed after it: the filter's thread uses this
  // descriptor until its destructor has joined it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*real};
  auto ids = agent_identities(*real);
  if (!ids) {
    const auto& e = ids.error();
    return fail(CoreError::auth(fmt::format("SSH agent: {}", e.is(CoreError::Kind::Io) ? e.io_error().description : e.text())));
  }
  if (ids->empty()) return fail(CoreError::auth("the SSH agent holds no keys; add one with ssh-add"));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(CoreError::auth(fmt::format("SSH agent: {}", IoError::from_errno(errno).description)));
  OneKeyAgent filter(*real, sv[1]);
  // libssh owns sv[0] from here and closes it with the session.
  ssh_set_agent_socket(s, sv[0]);
  LoginResult latest;
  for (const auto& id : *ids) {
    if (id.type.find("-cert-v01") != std::string::npos) continue;
    filter.offer(id);
    int rc = ssh_userauth_agent(s, nullptr);
    // An error with one key, such as the agent declining to sign, doesn't rule out the others, so
    // the loop goes on while the session is still connected.
    if (rc == SSH_AUTH_ERROR) {
      std::string why = filter.last_failure();
      JYR_DEBUG(kTarget, "SSH agent key refused: {}", why.empty() ? lib_error(s, "the key could not be used") : why);
      if (!ssh_is_connected(s)) break;
      continue;
    }
    auto r = login_result(s, rc);
    // Partial ends the loop like Accepted does: the key step is done, and the caller continues
    // with the next method.
    if (r.verdict != Verdict::Refused) return r;
    latest = r;
  }
  return latest;
}

// Without a prompter nobody can answer, which is a login failure. An empty result from the
// prompter means the user gave up and is reported as cancelled, not as wrong credentials.
Result<std::vector<std::string>> ask_prompter(const std::string& server, const std::string& name,
                                              const std::string& instructions,
                                              const std::vector<PromptQuestion>& prompts, Prompter* prompter) {
  if (!prompter) return fail(CoreError::auth("the server asks for an extra code; connect from the window to enter it"));
  auto answers = prompter->ask(server, name, instructions, prompts);
  if (!answers) return fail(CoreError::cancelled());
  return *answers;
}

}  // namespace

// Each round reads the server's prompts, stores the answers in the session and calls
// ssh_userauth_kbdint again, which sends them and fetches the next result. False means refused; an
// error means that the exchange broke or was cancelled.
Result<bool> auth_keyboard_interactive(ssh_session s, const std::optional<std::string>& password,
                                       const std::string& server, Prompter* prompter) {
  bool password_used = false;
  int rc = ssh_userauth_kbdint(s, nullptr, "");
  for (int count = 0;; ++count) {
    // At most ten results are examined, the first included, so a server that keeps asking can't
    // hold the login in an endless loop.
    if (count >= 10) return false;
    if (rc == SSH_AUTH_SUCCESS) return true;
    if (rc == SSH_AUTH_ERROR) return fail(request_error(s, "keyboard-interactive login failed"));
    if (rc != SSH_AUTH_INFO) return false;
    int n = ssh_userauth_kbdint_getnprompts(s);
    std::vector<PromptQuestion> prompts;
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      prompts.push_back(PromptQuestion{text ? text : "", echo != 0});
    }
    std::vector<std::string> answers;
    // The protocol allows a round without prompts, and it still needs a reply: the call at the end
    // of the loop sends the empty one.
    if (prompts.empty()) {
      // Nothing to ask.
    } else if (prompts.size() == 1 && password && !password_used && !prompts[0].echo &&
               unicode::to_lower(prompts[0].prompt).find("password") != std::string::npos) {
      // The stored password answers only a lone hidden prompt that mentions a password, and only
      // once. "Password: " gets it, "Verification code: " goes to the user, and so does a second
      // "Password: ", because repeating a refused password would only fail again.
      answers.push_back(*password);
      password_used = true;
    } else {
      const char* name = ssh_userauth_kbdint_getname(s);
      const char* instr = ssh_userauth_kbdint_getinstruction(s);
      auto got = ask_prompter(server, name ? name : "", instr ? instr : "", prompts, prompter);
      if (!got) return fail(got.error());
      answers = std::move(*got);
    }
    // The answers go as they are; libssh holds one slot per prompt.
    for (std::size_t i = 0; i < answers.size() && i < prompts.size(); ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0)
        return fail(request_error(s, "cannot answer the server"));
    }
    rc = ssh_userauth_kbdint(s, nullptr, "");
  }
}

std::string key_algorithm(ssh_key key) {
  const char* t = ssh_key_type_to_char(ssh_key_type(key));
  return t ? t : "";
}

std::string key_fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "SHA256:";
  // Room for the padded Base64 plus the zero that EVP_EncodeBlock appends. For the 32 bytes of
  // SHA-256 that is 11 * 4 + 1 = 45; 44 characters are written, and dropping the one "=" leaves
  // the 43 that OpenSSH also prints.
  std::string b64(((len + 2) / 3) * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), hash, static_cast<int>(len));
  ssh_clean_pubkey_hash(&hash);
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Puts the trusted key types first, so that a server with several keys shows the one already
// known. The remaining types follow, as a host without that key must still be able to finish the
// handshake and be judged by check_server_key.
std::string host_key_preference(const std::vector<std::pair<std::string, std::string>>& trusted) {
  std::vector<std::string> order;
  auto add = [&](const std::string& a) {
    if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  };
  for (const auto& [alg, fp] : trusted) {
    // An RSA key is stored as "ssh-rsa" whatever signature it makes, so the SHA-2 signature names
    // go ahead of it. A trusted "ssh-rsa" gives
    // "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,..." and add drops the later repeats.
    if (alg == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    }
    if (std::find(std::begin(kHostKeys), std::end(kHostKeys), alg) != std::end(kHostKeys)) add(alg);
  }
  for (const char* a : kHostKeys) add(a);
  std::string out;
  for (const auto& a : order) out += (out.empty() ? "" : ",") + a;
  return out;
}

// Runs after the key exchange and before any credential is sent. Only a Trusted verdict passes; an
// unknown key is also an error, carrying the algorithm and fingerprint so that the caller can
// present them.
Result<void> check_server_key(ssh_session s, const std::string& host, std::uint16_t port, KnownHostsLookup& known) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return fail(request_error(s, "the server sent no host key"));
  std::string alg = key_algorithm(key);
  std::string fp = key_fingerprint(key);
  ssh_key_free(key);
  std::string where = fmt::format("{}:{}", host, port);
  auto verdict = known.check(host, port, alg, fp);
  switch (verdict.kind) {
    case KnownHostVerdict::Kind::Trusted:
      return {};
    case KnownHostVerdict::Kind::Mismatch:
      return fail(CoreError::host_key_mismatch(where, verdict.expected, fp));
    case KnownHostVerdict::Kind::Unknown:
      break;
  }
  // Keys of the trusted types were offered first: a host that still shows another type has lost
  // the key the user trusted, which is a changed key, not a first visit.
  auto trusted = known.trusted(host, port);
  if (!trusted.empty()) return fail(CoreError::host_key_mismatch(where, trusted.front().second, fp));
  return fail(CoreError::host_key_unknown(where, alg, fp));
}

namespace {

// One hop: handshake over `fd` (taken over), host-key check, login. The session comes back in
// blocking mode, logged in.
Result<SessionPtr> establish_session(int fd, const SshLogin& login, const std::string& host, std::uint16_t port,
                                     const std::string& user, KnownHostsLookup& known, Prompter* prompter,
                                     Clock::time_point deadline, bool& timed_out) {
  JYR_INFO(kTarget, "SFTP: connecting to {}:{}", host, port);
  SessionPtr s(ssh_new());
  // Until the session has the descriptor nothing else would close it, hence the explicit close on
  // this path.
  if (!s) {
    ::close(fd);
    return fail(map_ssh_error(SshFailure::Other, "cannot make an SSH session"));
  }
  // Keeps libssh from reading the user's and the system's SSH configuration files, which could
  // otherwise alter the options set here.
  bool no = false;
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  unsigned int p = port;
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &p);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, no_known_hosts());
  ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, no_known_hosts());
  ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s.get(), SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  std::string hostkeys = host_key_preference(known.trusted(host, port));
  ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
  // libssh takes whole seconds, so the rest is rounded past the deadline: 14.3 s left becomes 15.
  // The watchdog then makes the exact cut, and the minimum of 1 covers a deadline that has already
  // passed.
  long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count() + 1);
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &secs);
  socket_t sock = fd;
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);

  // Declared after the session, so it is joined before the session closes the socket; the other
  // order could shut down a descriptor number that has been reused.
  Watchdog dog(fd, deadline);
  // Only raises the flag and returns the error as it is. A call cut by the watchdog looks like a
  // lost connection, and open_routed_session uses the flag to report a time-out instead.
  auto timeout_or = [&](CoreError err) -> CoreError {
    if (dog.fired() || Clock::now() >= deadline) timed_out = true;
    return err;
  };
  if (ssh_connect(s.get()) != SSH_OK) return fail(timeout_or(request_error(s.get(), "the handshake failed")));
  if (auto ok = check_server_key(s.get(), host, port, known); !ok) return fail(ok.error());
  JYR_INFO(kTarget, "SFTP: host key accepted, authenticating as {}", user);
  std::string server = fmt::format("{}@{}", user, host);

  bool accepted = false;
  auto interactive = [&](std::optional<std::string> pw) -> Result<bool> {
    return auth_keyboard_interactive(s.get(), pw, server, prompter);
  };
  // Follows a partial success with keyboard-interactive as the second factor. No password is
  // passed along, so each question goes to the prompter.
  auto after = [&](LoginResult r) -> Result<bool> {
    if (r.verdict == Verdict::Accepted) return true;
    if (r.verdict == Verdict::Partial && r.interactive_remains) return interactive(std::nullopt);
    return false;
  };
  Result<bool> verdict = false;
  if (auto* pw = std::get_if<ssh_login::Password>(&login)) {
    int rc = ssh_userauth_password(s.get(), nullptr, pw->password.c_str());
    if (rc == SSH_AUTH_ERROR) return fail(timeout_or(request_error(s.get(), "the password login failed")));
    auto r = login_result(s.get(), rc);
    // Some servers refuse the password method but ask for the same password through
    // keyboard-interactive, so it is tried there with the password at hand.
    if (r.verdict == Verdict::Refused && r.interactive_remains) {
      verdict = interactive(pw->password);
    } else {
      verdict = after(r);
    }
  } else if (auto* kf = std::get_if<ssh_login::KeyFile>(&login)) {
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_file(kf->path.c_str(), kf->passphrase ? kf->passphrase->c_str() : nullptr,
                                         nullptr, nullptr, &key);
    if (rc != SSH_OK) {
      std::string why;
      // The import's return code doesn't say whether the file was unreadable or undecodable;
      // access tells them apart and leaves the reason in errno.
      if (::access(kf->path.c_str(), R_OK) != 0) {
        why = IoError::from_errno(errno).description;
      } else {
        why = kf->passphrase ? "the key could not be decoded (wrong passphrase?)"
                             : "the key could not be decoded (it may need a passphrase)";
      }
      return fail(CoreError::auth(fmt::format("cannot load key file {}: {}", kf->path, why)));
    }
    rc = ssh_userauth_publickey(s.get(), nullptr, key);
    ssh_key_free(key);
    if (rc == SSH_AUTH_ERROR) return fail(timeout_or(request_error(s.get(), "the key login failed")));
    verdict = after(login_result(s.get(), rc));
  } else {
    auto r = auth_agent(s.get());
    if (!r) return fail(r.error());
    verdict = after(*r);
  }
  if (!verdict) return fail(timeout_or(verdict.error()));
  accepted = *verdict;
  // The session outlives the connect phase, so the deadline must lose its hold on the socket
  // before the session is returned.
  dog.disarm();
  if (dog.fired()) timed_out = true;
  if (!accepted) return fail(CoreError::auth("the server rejected the credentials"));
  return s;
}

// Cancels a token at the deadline, unless stopped first.
class DeadlineToken {
 public:
  explicit DeadlineToken(Clock::time_point deadline) {
    auto token = token_;
    auto stop = stop_;
    task_ = runtime::spawn("ssh-route-deadline", [token, stop, deadline] {
      if (!stop.wait_for(deadline - Clock::now())) token.cancel();
    });
  }
  ~DeadlineToken() {
    stop_.cancel();
    task_.join();
  }
  const runtime::CancelToken& token() const { return token_; }

 private:
  runtime::CancelToken token_;
  runtime::CancelToken stop_;
  runtime::TaskHandle task_;
};

}  // namespace

Result<std::shared_ptr<SshConnection>> open_routed_session(ConnectRequest req) {
  std::string target = fmt::format("{}:{}", req.host, req.port);
  // A person may have to type a code, so a prompter adds five minutes: 15 s becomes 315 s. The
  // deadline computed from it is shared by all hops and not renewed for each.
  auto timeout = req.timeout + (req.prompter ? std::chrono::seconds(300) : std::chrono::seconds(0));
  auto deadline = Clock::now() + timeout;
  auto timed_out_error = [&] { return CoreError::connection(fmt::format("timed out connecting to {}", target)); };
  bool timed_out = false;
  Prompter* prompter = req.prompter.get();

  // Makes one hop. A descriptor of 0 or more is a ready tunnel and is used as it is; -1 means that
  // a socket must first be opened, through the proxy if there is one, else directly.
  auto hop = [&](int fd, const std::optional<proxy::ProxyParams>& via, const SshLogin& login,
                 const std::string& host, std::uint16_t port, const std::string& user) -> Result<SessionPtr> {
    if (fd < 0 && via) {
      // Rounded up, so that the proxy's wait ends no earlier than the route's deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      runtime::CancelToken never;
      // The wait is at least 1 ms, so a deadline that has just passed doesn't turn into a zero or
      // negative time-out.
      auto stream = proxy::connect_via_proxy(*via, host, port, std::max(left, std::chrono::milliseconds(1)), never);
      if (!stream) {
        // The proxy has no time-out of its own: its wait ran out with the route's.
        const bool waited_out = stream.error().is(CoreError::Kind::Io) && stream.error().io_error().kind == IoKind::TimedOut;
        if (waited_out || Clock::now() >= deadline) timed_out = true;
        return fail(stream.error());
      }
      // libssh takes a descriptor of its own; the stream closes its copy.
      fd = ::fcntl((*stream)->native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return fail(map_ssh_error(SshFailure::Io, IoError::from_errno(errno).description));
      int flags = ::fcntl(fd, F_GETFL, 0);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (fd < 0) {
      auto tcp = tcp_connect(host, port, deadline);
      if (!tcp) {
        if (Clock::now() >= deadline) timed_out = true;
        return fail(tcp.error());
      }
      fd = *tcp;
    }
    return establish_session(fd, login, host, port, user, *req.known, prompter, deadline, timed_out);
  };

  if (auto* jump = std::get_if<JumpRoute>(&req.route)) {
    auto js = hop(-1, jump->proxy, jump->login, jump->host, jump->port, jump->username);
    if (!js) return fail(timed_out ? timed_out_error() : js.error());
    // start takes the session over, so its I/O thread is running before the tunnel is opened. The
    // handshake with the site blocks this thread, and that I/O thread moves its bytes meanwhile.
    auto jconn = SshConnection::start(js->release(), fmt::format("{}:{}", jump->host, jump->port));
    if (!jconn) return fail(jconn.error());
    JYR_INFO(kTarget, "SFTP: through {} to {}", jump->host, target);
    // The lambda limits the life of the deadline token to the opening of the tunnel; its thread is
    // joined before the next hop begins.
    Result<int> tunnel = [&]() -> Result<int> {
      DeadlineToken dt(deadline);
      auto r = (*jconn)->open_direct_tcpip(req.host, req.port, &dt.token());
      // Nothing but the deadline cancels this token, so a Cancelled error here is a time-out and
      // not a user's choice.
      if (!r && r.error().is(CoreError::Kind::Cancelled)) timed_out = true;
      return r;
    }();
    if (!tunnel) {
      (*jconn)->disconnect();
      return fail(timed_out ? timed_out_error() : tunnel.error());
    }
    auto ts = hop(*tunnel, std::nullopt, req.login, req.host, req.port, req.user);
    // The jump host's session is of no use without the site's, so it is ended at once.
    if (!ts) {
      (*jconn)->disconnect();
      return fail(timed_out ? timed_out_error() : ts.error());
    }
    // Passing the jump connection as upstream keeps it alive, and with it the tunnel under this
    // session.
    return SshConnection::start(ts->release(), target, *jconn);
  }
  std::optional<proxy::ProxyParams> via;
  if (auto* proxied = std::get_if<ssh_route::Proxy>(&req.route)) via = proxied->proxy;
  auto s = hop(-1, via, req.login, req.host, req.port, req.user);
  if (!s) return fail(timed_out ? timed_out_error() : s.error());
  return SshConnection::start(s->release(), target);
}

}  // namespace jyr_core::fs::sftp
