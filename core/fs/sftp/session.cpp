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
#include "core/net/tcp.hpp"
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
  static const std::string path = [] {
    const int fd = ::memfd_create("jyr-no-known-hosts", MFD_CLOEXEC);
    return fd < 0 ? std::string("/dev/null") : fmt::format("/proc/self/fd/{}", fd);
  }();
  return path.c_str();
}

struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

std::string lib_error(ssh_session s, std::string_view fallback) {
  const char* e = ssh_get_error(s);
  return (e && *e) ? std::string(e) : std::string(fallback);
}

// A failed library request of the connect phase: a closed or broken transport is Connection.
CoreError request_error(ssh_session s, std::string_view fallback) {
  std::string text = lib_error(s, fallback);
  bool transport = !ssh_is_connected(s) || text.find("Socket error") != std::string::npos ||
                   text.find("disconnect") != std::string::npos || text.find("closed") != std::string::npos;
  return map_ssh_error(transport ? SshFailure::Disconnected : SshFailure::Other, std::move(text));
}

// Shuts the hop's socket down when the budget's token fires, which ends a libssh call blocked on
// it; the connect phase owns the socket alone. Destroy (or disarm) it before the socket closes.
class Watchdog {
 public:
  Watchdog(int fd, const runtime::CancelToken& token) : reg_(token.on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); })) {}
  void disarm() { reg_.reset(); }

 private:
  runtime::CancelRegistration reg_;
};

// ---- the SSH agent ----

// One identity of the agent: its public blob and its key type.
struct AgentIdentity {
  std::string blob;
  std::string type;
};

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
  for (char c : *head) len = (len << 8) | static_cast<std::uint8_t>(c);
  if (len == 0 || len > 256 * 1024) return fail(CoreError::protocol("bad message from the SSH agent"));
  return read_full(fd, len);
}

std::string with_length(const std::string& body) {
  std::string out(4, '\0');
  auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (24 - 8 * i));
  return out + body;
}

Result<int> agent_connect() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return fail(CoreError::io(IoKind::NotFound, "SSH_AUTH_SOCK is not set"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return fail(CoreError::io(IoKind::InvalidInput, "SSH_AUTH_SOCK is too long"));
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(CoreError::io(IoError::from_errno(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = CoreError::io(IoError::from_errno(errno, path));
    ::close(fd);
    return fail(err);
  }
  return fd;
}

Result<std::vector<AgentIdentity>> agent_identities(int fd) {
  if (auto w = write_full(fd, with_length(std::string(1, '\x0b'))); !w) return fail(w.error());
  auto reply = agent_read(fd);
  if (!reply) return fail(reply.error());
  wire::Reader r(std::span(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size()));
  auto type = r.u8();
  if (!type || *type != 12) return fail(CoreError::protocol("the agent refused to list its keys"));
  auto count = r.u32();
  if (!count || *count > r.remaining() / 8) return fail(CoreError::protocol("bad key list from the SSH agent"));
  std::vector<AgentIdentity> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.str();
    auto comment = blob ? r.str() : std::nullopt;
    if (!comment) return fail(CoreError::protocol("bad key list from the SSH agent"));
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
  ~OneKeyAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    task_.join();
    ::close(fd_);
  }
  void offer(const AgentIdentity& id) {
    std::lock_guard lk(mu_);
    current_ = id.blob;
  }
  std::string last_failure() {
    std::lock_guard lk(mu_);
    return last_failure_;
  }

 private:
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
        p.u32(1).str(blob).str("");
        auto& b = p.finish();
        reply.assign(b.begin() + 4, b.end());
      } else if (type == 13) {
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

enum class Verdict { Accepted, Refused, Partial };

struct LoginResult {
  Verdict verdict = Verdict::Refused;
  bool interactive_remains = false;
};

LoginResult login_result(ssh_session s, int rc) {
  LoginResult r;
  r.verdict = rc == SSH_AUTH_SUCCESS ? Verdict::Accepted : rc == SSH_AUTH_PARTIAL ? Verdict::Partial : Verdict::Refused;
  if (r.verdict != Verdict::Accepted) r.interactive_remains = (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0;
  return r;
}

Result<LoginResult> auth_agent(ssh_session s) {
  auto real = agent_connect();
  if (!real)
    return fail(CoreError::auth(fmt::format("no SSH agent is running ({}); start one or add your key with ssh-add",
                                            real.error().io_error().description)));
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
    if (rc == SSH_AUTH_ERROR) {
      std::string why = filter.last_failure();
      JYR_DEBUG(kTarget, "SSH agent key refused: {}", why.empty() ? lib_error(s, "the key could not be used") : why);
      if (!ssh_is_connected(s)) break;
      continue;
    }
    auto r = login_result(s, rc);
    if (r.verdict != Verdict::Refused) return r;
    latest = r;
  }
  return latest;
}

Result<std::vector<std::string>> ask_prompter(const std::string& server, const std::string& name,
                                              const std::string& instructions,
                                              const std::vector<PromptQuestion>& prompts, Prompter* prompter,
                                              ConnectBudget& budget) {
  if (!prompter) return fail(CoreError::auth("the server asks for an extra code; connect from the window to enter it"));
  std::optional<std::vector<std::string>> answers;
  {
    // The person's time to answer is not the network's: the connect's clock stands still.
    ConnectBudget::Question waiting(budget);
    answers = prompter->ask(server, name, instructions, prompts, budget.token());
  }
  if (!answers) return fail(CoreError::cancelled());
  return *answers;
}

}  // namespace

Result<bool> auth_keyboard_interactive(ssh_session s, const std::optional<std::string>& password,
                                       const std::string& server, Prompter* prompter, ConnectBudget& budget) {
  bool password_used = false;
  int rc = ssh_userauth_kbdint(s, nullptr, "");
  for (int count = 0;; ++count) {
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
    if (prompts.empty()) {
      // Nothing to ask.
    } else if (prompts.size() == 1 && password && !password_used && !prompts[0].echo &&
               unicode::to_lower(prompts[0].prompt).find("password") != std::string::npos) {
      answers.push_back(*password);
      password_used = true;
    } else {
      const char* name = ssh_userauth_kbdint_getname(s);
      const char* instr = ssh_userauth_kbdint_getinstruction(s);
      auto got = ask_prompter(server, name ? name : "", instr ? instr : "", prompts, prompter, budget);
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
  std::string b64(((len + 2) / 3) * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), hash, static_cast<int>(len));
  ssh_clean_pubkey_hash(&hash);
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string host_key_preference(const std::vector<std::pair<std::string, std::string>>& trusted) {
  std::vector<std::string> order;
  auto add = [&](const std::string& a) {
    if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  };
  for (const auto& [alg, fp] : trusted) {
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
  // Keys of the trusted types were offered first: a host that still shows another type is asked
  // about as an unknown key, with the types it had, so that the person is warned as OpenSSH
  // warns, and may keep or replace the old key.
  std::vector<std::string> others;
  for (const auto& [a, f] : known.trusted(host, port))
    if (std::find(others.begin(), others.end(), a) == others.end()) others.push_back(a);
  return fail(CoreError::host_key_unknown(where, alg, fp, std::move(others)));
}

namespace {

// One hop: handshake over `fd` (taken over), host-key check, login. The session comes back in
// blocking mode, logged in.
Result<SessionPtr> establish_session(int fd, const SshLogin& login, const std::string& host, std::uint16_t port,
                                     const std::string& user, KnownHostsLookup& known, Prompter* prompter,
                                     ConnectBudget& budget) {
  SessionPtr s(ssh_new());
  if (!s) {
    ::close(fd);
    return fail(map_ssh_error(SshFailure::Other, "cannot make an SSH session"));
  }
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
  long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(budget.left()).count() + 1);
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &secs);
  socket_t sock = fd;
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);

  Watchdog dog(fd, budget.token());
  if (ssh_connect(s.get()) != SSH_OK) return fail(request_error(s.get(), "the handshake failed"));
  if (auto ok = check_server_key(s.get(), host, port, known); !ok) return fail(ok.error());
  JYR_INFO(kTarget, "SFTP: host key accepted, authenticating as {}", user);
  std::string server = fmt::format("{}@{}", user, host);

  bool accepted = false;
  auto interactive = [&](std::optional<std::string> pw) -> Result<bool> {
    return auth_keyboard_interactive(s.get(), pw, server, prompter, budget);
  };
  auto after = [&](LoginResult r) -> Result<bool> {
    if (r.verdict == Verdict::Accepted) return true;
    if (r.verdict == Verdict::Partial && r.interactive_remains) return interactive(std::nullopt);
    return false;
  };
  Result<bool> verdict = false;
  if (auto* pw = std::get_if<ssh_login::Password>(&login)) {
    int rc = ssh_userauth_password(s.get(), nullptr, pw->password.c_str());
    if (rc == SSH_AUTH_ERROR) return fail(request_error(s.get(), "the password login failed"));
    auto r = login_result(s.get(), rc);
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
    if (rc == SSH_AUTH_ERROR) return fail(request_error(s.get(), "the key login failed"));
    verdict = after(login_result(s.get(), rc));
  } else {
    auto r = auth_agent(s.get());
    if (!r) return fail(r.error());
    verdict = after(*r);
  }
  if (!verdict) return fail(verdict.error());
  accepted = *verdict;
  dog.disarm();
  if (budget.token().is_cancelled()) return fail(CoreError::cancelled());
  if (!accepted) return fail(CoreError::auth("the server rejected the credentials"));
  return s;
}

}  // namespace

// ---- the connect budget ----

struct ConnectBudget::State {
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point deadline;
  Clock::duration allowance;                  // what questions may still stop the clock for
  std::optional<Clock::time_point> asked_at;  // a question waits for the person since then
  std::uint64_t changes = 0;
  bool ran_out = false;
  bool stop = false;
};

ConnectBudget::ConnectBudget(Clock::duration timeout, const runtime::CancelToken& cancel, Clock::duration allowance)
    : caller_(cancel), token_(cancel.child()), state_(std::make_shared<State>()) {
  state_->deadline = Clock::now() + timeout;
  state_->allowance = allowance;
  task_ = runtime::spawn("ssh-connect-budget", [this] { watch(); });
}

ConnectBudget::~ConnectBudget() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  task_.join();
}

void ConnectBudget::watch() {
  State& st = *state_;
  std::unique_lock lk(st.mu);
  for (;;) {
    if (st.stop) return;
    const auto limit = st.asked_at ? *st.asked_at + st.allowance : st.deadline;
    if (Clock::now() >= limit) {
      st.ran_out = true;
      lk.unlock();
      token_.cancel();
      return;
    }
    const std::uint64_t seen = st.changes;
    const bool changed = token_.wait_until_or_cancel(lk, st.cv, limit, [&] { return st.stop || st.changes != seen; });
    // The caller's cancel reached the token already (it is the token's parent).
    if (!changed && token_.is_cancelled()) return;
  }
}

bool ConnectBudget::ran_out() const {
  std::lock_guard lk(state_->mu);
  return state_->ran_out;
}

std::chrono::milliseconds ConnectBudget::left() const {
  std::lock_guard lk(state_->mu);
  if (state_->ran_out) return std::chrono::milliseconds(0);
  const auto now = Clock::now();
  auto limit = state_->deadline;
  if (state_->asked_at) limit += now - *state_->asked_at;
  if (limit <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(limit - now);
}

ConnectBudget::Question::Question(ConnectBudget& budget) : budget_(budget) {
  State& st = *budget_.state_;
  std::lock_guard lk(st.mu);
  st.asked_at = Clock::now();
  ++st.changes;
  st.cv.notify_all();
}

ConnectBudget::Question::~Question() {
  State& st = *budget_.state_;
  std::lock_guard lk(st.mu);
  if (st.asked_at) {
    const auto spent = std::min(Clock::now() - *st.asked_at, st.allowance);
    st.allowance -= spent;
    st.deadline += spent;
    st.asked_at.reset();
  }
  ++st.changes;
  st.cv.notify_all();
}

// ---- routes ----

Result<std::shared_ptr<SshConnection>> open_routed_session(ConnectRequest req) {
  const std::string target = fmt::format("{}:{}", req.host, req.port);
  ConnectBudget budget(req.timeout, req.cancel);
  // A step that failed once the budget's token fired failed for that reason: the time ran out
  // (the TCP connect and the proxy, which wait as long as the budget has left, may say so first),
  // or the caller cancelled.
  auto stopped = [&](CoreError err) -> CoreError {
    const bool waited_out = err.is(CoreError::Kind::Io) && err.io_error().kind == IoKind::TimedOut;
    if (budget.ran_out() || waited_out) return CoreError::connection(fmt::format("timed out connecting to {}", target));
    if (req.cancel.is_cancelled()) return CoreError::cancelled();
    return err;
  };
  Prompter* prompter = req.prompter.get();

  // One hop over `fd` (taken over), or over a TCP connection made here: directly, or through
  // `via`, the site's proxy.
  auto hop = [&](int fd, const std::optional<proxy::ProxyParams>& via, const SshLogin& login,
                 const std::string& host, std::uint16_t port, const std::string& user) -> Result<SessionPtr> {
    JYR_INFO(kTarget, "SFTP: connecting to {}:{}", host, port);
    if (fd < 0) {
      const auto left = std::max(budget.left(), std::chrono::milliseconds(1));
      auto stream = via ? proxy::connect_via_proxy(*via, host, port, left, budget.token())
                        : net::tcp_connect(host, port, left, budget.token());
      if (!stream) {
        const CoreError& e = stream.error();
        // A failed TCP connect is the SSH layer's Connection error; the proxy's keep their own.
        if (!via && e.is(CoreError::Kind::Io) && e.io_error().kind != IoKind::TimedOut)
          return fail(map_ssh_error(SshFailure::Io, e.io_error().description));
        return fail(e);
      }
      // libssh takes the descriptor over, in blocking mode.
      fd = (*stream)->release();
      const int flags = ::fcntl(fd, F_GETFL, 0);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return establish_session(fd, login, host, port, user, *req.known, prompter, budget);
  };

  if (auto* jump = std::get_if<JumpRoute>(&req.route)) {
    auto js = hop(-1, jump->proxy, jump->login, jump->host, jump->port, jump->username);
    if (!js) return fail(stopped(js.error()));
    auto jconn = SshConnection::start(js->release(), fmt::format("{}:{}", jump->host, jump->port));
    if (!jconn) return fail(jconn.error());
    JYR_INFO(kTarget, "SFTP: through {} to {}", jump->host, target);
    auto tunnel = (*jconn)->open_direct_tcpip(req.host, req.port, &budget.token());
    if (!tunnel) {
      (*jconn)->disconnect();
      return fail(stopped(tunnel.error()));
    }
    auto ts = hop(*tunnel, std::nullopt, req.login, req.host, req.port, req.user);
    if (!ts) {
      (*jconn)->disconnect();
      return fail(stopped(ts.error()));
    }
    return SshConnection::start(ts->release(), target, *jconn);
  }
  std::optional<proxy::ProxyParams> via;
  if (auto* proxied = std::get_if<ssh_route::Proxy>(&req.route)) via = proxied->proxy;
  auto s = hop(-1, via, req.login, req.host, req.port, req.user);
  if (!s) return fail(stopped(s.error()));
  return SshConnection::start(s->release(), target);
}

}  // namespace jyr_core::fs::sftp
