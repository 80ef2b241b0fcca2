// The SSH layer and the backend against the sshd, sshd-jump and agent peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/fs/sftp/sftp_fs.hpp"
#include "core/log/logger.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace sftp = jyr_core::fs::sftp;
using jyr_core::CoreError;

namespace {

// Trusted keys in memory, as the known-hosts table holds them.
class MemoryKnownHosts final : public sftp::KnownHostsLookup {
 public:
  // A second call for the same host, port and key type replaces the fingerprint.
  void trust(const std::string& host, std::uint16_t port, const std::string& alg, const std::string& fp) {
    std::lock_guard lk(mu_);
    rows_[{host, port}][alg] = fp;
  }
  // Three outcomes: the stored fingerprint matches, it differs (the verdict then carries the
  // stored one), or there is nothing to compare with. A host known by another key type falls into
  // the last group: with just an ECDSA row, an Ed25519 key gives the default verdict, not a
  // mismatch.
  sftp::KnownHostVerdict check(std::string_view host, std::uint16_t port, std::string_view alg,
                               std::string_view fp) const override {
    std::lock_guard lk(mu_);
    auto it = rows_.find({std::string(host), port});
    if (it == rows_.end()) return {};
    auto a = it->second.find(std::string(alg));
    if (a == it->second.end()) return {};
    if (a->second == fp) return sftp::KnownHostVerdict::trusted();
    return sftp::KnownHostVerdict::mismatch(a->second);
  }
  // Lists the key types held for one host and port, with their fingerprints; an unknown host gives
  // an empty list. The order is that of the algorithm names, since the inner map is sorted.
  std::vector<std::pair<std::string, std::string>> trusted(std::string_view host, std::uint16_t port) const override {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    auto it = rows_.find({std::string(host), port});
    if (it != rows_.end())
      for (auto& [a, f] : it->second) out.emplace_back(a, f);
    return out;
  }

 private:
  // Mutable because the const lookups lock it too.
  mutable std::mutex mu_;
  // Host and port to key type to fingerprint. The port is part of the key, so each port of the
  // same machine needs its own rows.
  std::map<std::pair<std::string, std::uint16_t>, std::map<std::string, std::string>> rows_;
};

// Stands in for the user: it gives the same answers to every question and records what was asked.
class ScriptedPrompter final : public jyr_core::Prompter {
 public:
  // Left unset, ask returns no answer at all, which stands for a user who cancels the prompt.
  std::optional<std::vector<std::string>> answers;
  int asked = 0;
  std::vector<std::string> prompts_seen;
  std::optional<std::vector<std::string>> ask(const std::string&, const std::string&, const std::string&,
                                              const std::vector<jyr_core::PromptQuestion>& prompts) override {
    ++asked;
    for (auto& p : prompts) prompts_seen.push_back(p.prompt);
    return answers;
  }
};

// Collects the log lines of one target.
class LineSink final : public jyr_core::log::Sink {
 public:
  void write(const jyr_core::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Needs the sshd, sshd-jump and agent peers, even for a test that uses just one of them.
// Addresses, ports and logins come from the values the peers publish.
struct Sshd : ::testing::Test {
  std::map<std::string, std::string> env, jump, agent;
  std::shared_ptr<MemoryKnownHosts> known = std::make_shared<MemoryKnownHosts>();
  std::string host;
  std::uint16_t port = 0;

  // The order matters: host, port and trust_all read env, so it must be filled first. A fatal
  // failure here skips the test body.
  void SetUp() override {
    auto e = jyr_test::peer_env("sshd");
    ASSERT_TRUE(e) << e.error();
    env = *e;
    auto j = jyr_test::peer_env("sshd-jump");
    ASSERT_TRUE(j) << j.error();
    jump = *j;
    auto a = jyr_test::peer_env("agent");
    ASSERT_TRUE(a) << a.error();
    agent = *a;
    host = env["SSHD_HOST"];
    port = static_cast<std::uint16_t>(std::stoi(env["SSHD_PORT"]));
    trust_all(port);
  }
  // Stores both host keys for one more port of the same server. Tests on another port call this
  // first; otherwise connecting would end at the unknown host key, before any login is tried.
  void trust_all(std::uint16_t p) {
    known->trust(host, p, "ssh-ed25519", env["SSHD_HOSTKEY_ED25519"]);
    known->trust(host, p, "ecdsa-sha2-nistp256", env["SSHD_HOSTKEY_ECDSA"]);
  }
  // A key missing from env reads as an empty string, and std::stoi throws on that.
  std::uint16_t env_port(const std::string& key) { return static_cast<std::uint16_t>(std::stoi(env[key])); }

  // Port 0 selects the main port. The known-hosts object is shared, not copied, so keys trusted
  // after this call still count. No prompter is set here; a test that needs one adds it.
  sftp::ConnectParams params(sftp::SshLogin login, std::uint16_t p = 0) {
    sftp::ConnectParams c;
    c.host = host;
    c.port = p ? p : port;
    c.user = env["SSHD_USER"];
    c.login = std::move(login);
    c.route = sftp::ssh_route::Direct{};
    c.known = known;
    c.timeout = std::chrono::seconds(20);
    return c;
  }
  sftp::ssh_login::Password password() { return {env["SSHD_PASSWORD"]}; }
  std::string root() { return env["SSHD_ROOT"]; }
};

TEST_F(Sshd, PasswordLoginListsReadsAndWrites) {
  auto fs = sftp::connect(params(password()));
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_EQ((*fs)->label(), "sftp://jyrtest@127.0.0.1:" + env["SSHD_PORT"]);
  auto home = (*fs)->home();
  ASSERT_TRUE(home) << home.error().display();
  EXPECT_EQ(*home, "/home/jyrtest");
  // The 3 extra bytes make the last piece a short one. The shift in the fill changes the pattern
  // every 2048 bytes, so misplaced blocks show up.
  std::vector<std::uint8_t> data(5 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  jyr_core::runtime::CancelToken cancel;
  std::string path = root() + "/password.bin";
  jyr_core::fs::SpanReader in(data);
  auto up = (*fs)->upload(path, 0, in, cancel);
  ASSERT_TRUE(up) << up.error().display();
  jyr_core::fs::BytesWriter out;
  auto down = (*fs)->download(path, 0, out, cancel);
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(out.bytes(), data);
  auto listed = (*fs)->list(root());
  ASSERT_TRUE(listed);
  bool found = false;
  // Accumulates with |= because the directory may hold other files; name and size must match in
  // the same entry.
  for (auto& e : *listed) found |= e.name == "password.bin" && e.size == data.size();
  EXPECT_TRUE(found);
  EXPECT_TRUE((*fs)->remove_file(path));
  EXPECT_TRUE((*fs)->is_alive());
  EXPECT_TRUE((*fs)->close());
  EXPECT_FALSE((*fs)->is_alive());
  // Closing twice is allowed and succeeds both times.
  EXPECT_TRUE((*fs)->close());
}

TEST_F(Sshd, AnUnknownHostKeyIsRefusedWithItsFingerprintThenTrusted) {
  // An empty table instead of the fixture's, which already trusts this server.
  auto fresh = std::make_shared<MemoryKnownHosts>();
  auto c = params(password());
  c.known = fresh;
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(CoreError::Kind::HostKeyUnknown)) << r.error().display();
  EXPECT_EQ(r.error().host(), host + ":" + env["SSHD_PORT"]);
  // "SHA256:" is 7 characters and a 32-byte digest takes 43 in base64 without padding: 50
  // together.
  EXPECT_EQ(r.error().fingerprint().size(), 50u);
  // Nothing is stored, so either key type may be shown; the expected fingerprint follows the type
  // in the error.
  EXPECT_EQ(r.error().fingerprint(), r.error().algorithm() == "ssh-ed25519" ? env["SSHD_HOSTKEY_ED25519"]
                                                                            : env["SSHD_HOSTKEY_ECDSA"]);
  // The error carries all that is needed to store the key. c holds the same table, so the second
  // connect sees the new row without further changes.
  fresh->trust(host, port, r.error().algorithm(), r.error().fingerprint());
  auto again = sftp::connect(c);
  ASSERT_TRUE(again) << again.error().display();
}

TEST_F(Sshd, AChangedKeyOfTheSameTypeIsAMismatch) {
  auto changed = std::make_shared<MemoryKnownHosts>();
  // Has the length of a real fingerprint but a different value. The row is for Ed25519, so the
  // client must get the server's Ed25519 key: an ECDSA key would have no row to differ from and
  // count as unknown.
  changed->trust(host, port, "ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  auto c = params(password());
  c.known = changed;
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(CoreError::Kind::HostKeyMismatch)) << r.error().display();
  EXPECT_EQ(r.error().expected(), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(r.error().actual(), env["SSHD_HOSTKEY_ED25519"]);
}

// If the Ed25519 key came instead, check would find the host but no row of that type, and the
// connect would fail as unknown although a valid key is stored.
TEST_F(Sshd, AKnownKeyTypeIsOfferedFirstSoATrustedSecondTypeConnects) {
  // Only the ECDSA key is trusted; the server would show its Ed25519 key by default.
  auto ecdsa_only = std::make_shared<MemoryKnownHosts>();
  ecdsa_only->trust(host, port, "ecdsa-sha2-nistp256", env["SSHD_HOSTKEY_ECDSA"]);
  auto c = params(password());
  c.known = ecdsa_only;
  auto r = sftp::connect(c);
  ASSERT_TRUE(r) << r.error().display();
}

TEST_F(Sshd, KeyFilesPlainAndEncrypted) {
  trust_all(env_port("SSHD_KEYONLY_PORT"));
  auto plain = sftp::connect(params(sftp::ssh_login::KeyFile{env["SSHD_KEY"], std::nullopt}, env_port("SSHD_KEYONLY_PORT")));
  EXPECT_TRUE(plain) << plain.error().display();
  auto enc = sftp::connect(params(sftp::ssh_login::KeyFile{env["SSHD_KEY_ENC"], env["SSHD_KEY_PASSPHRASE"]}, env_port("SSHD_KEYONLY_PORT")));
  EXPECT_TRUE(enc) << enc.error().display();
  // The encrypted key without its passphrase fails as Auth while loading. Here rfind(prefix, 0) ==
  // 0 means "starts with": the reason after the prefix is left open.
  auto nopass = sftp::connect(params(sftp::ssh_login::KeyFile{env["SSHD_KEY_ENC"], std::nullopt}, env_port("SSHD_KEYONLY_PORT")));
  ASSERT_FALSE(nopass);
  EXPECT_TRUE(nopass.error().is(CoreError::Kind::Auth));
  EXPECT_EQ(nopass.error().text().rfind("cannot load key file " + env["SSHD_KEY_ENC"] + ": ", 0), 0u) << nopass.error().text();
  // The message keeps the path as the user wrote it, with the tilde. This expects that the account
  // running the tests has no loadable key at that path.
  auto tilde = sftp::connect(params(sftp::ssh_login::KeyFile{"~/.ssh/id_ed25519", std::nullopt}, env_port("SSHD_KEYONLY_PORT")));
  ASSERT_FALSE(tilde);
  EXPECT_EQ(tilde.error().text().rfind("cannot load key file ~/.ssh/id_ed25519: ", 0), 0u) << tilde.error().text();
}

TEST_F(Sshd, AWrongPasswordIsRejectedCredentials) {
  // Without these rows the result would be an unknown host key, and the wrong password would never
  // be tried.
  trust_all(env_port("SSHD_KEYONLY_PORT"));
  auto r = sftp::connect(params(sftp::ssh_login::Password{"wrong"}, env_port("SSHD_KEYONLY_PORT")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "authentication failed: the server rejected the credentials");
}

// The server asks its question interactively, and the client answers with the password it already
// has. The prompter is present so that a needless question would be counted.
TEST_F(Sshd, KeyboardInteractiveOnlyServerGetsTheStoredPasswordWithoutAsking) {
  std::uint16_t p = env_port("SSHD_KBD_PORT");
  trust_all(p);
  auto prompter = std::make_shared<ScriptedPrompter>();
  auto c = params(password(), p);
  c.prompter = prompter;
  auto r = sftp::connect(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(prompter->asked, 0);
}

// The stored password completes the first step but not the login; the second step is put to the
// prompter. The exact number of questions is left open, so at least one is enough.
TEST_F(Sshd, PartialSuccessAsksTheSecondStepThroughThePrompter) {
  std::uint16_t p = env_port("SSHD_PARTIAL_PORT");
  trust_all(p);
  auto prompter = std::make_shared<ScriptedPrompter>();
  prompter->answers = std::vector<std::string>{env["SSHD_PASSWORD"]};
  auto c = params(password(), p);
  c.prompter = prompter;
  auto r = sftp::connect(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GE(prompter->asked, 1);
}

// The same port as above, but without a prompter there is nobody to ask. The text has to tell the
// user how to go on, and the time bound of 60 s, three times the connect timeout, catches a client
// that hangs on the question.
TEST_F(Sshd, BackgroundWorkWithoutAPrompterFailsAtOnceWithTheExtraCodeText) {
  std::uint16_t p = env_port("SSHD_PARTIAL_PORT");
  trust_all(p);
  auto c = params(password(), p);
  auto started = std::chrono::steady_clock::now();
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "authentication failed: the server asks for an extra code; connect from the window to enter it");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(Sshd, ACancelledPromptIsCancelled) {
  std::uint16_t p = env_port("SSHD_PARTIAL_PORT");
  trust_all(p);
  // Its answers stay unset, so the prompt comes back cancelled. That must not be reported as a
  // failed login.
  auto prompter = std::make_shared<ScriptedPrompter>();
  auto c = params(password(), p);
  c.prompter = prompter;
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled)) << r.error().display();
}

// Points SSH_AUTH_SOCK at another agent for one scope. The environment belongs to the whole
// process, so the old state has to come back even when an ASSERT returns early.
struct AgentEnv {
  std::string saved;
  // Tells a variable that was set but empty from one that was not set; saved is empty in both
  // cases.
  bool had = false;
  explicit AgentEnv(const std::string& sock) {
    if (const char* s = std::getenv("SSH_AUTH_SOCK")) {
      saved = s;
      had = true;
    }
    // An empty path means no agent: the variable is removed rather than set to an empty value.
    if (sock.empty()) {
      ::unsetenv("SSH_AUTH_SOCK");
    } else {
      ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
    }
  }
  ~AgentEnv() {
    if (had) {
      ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
};

// One key in this agent is refused when it is asked to sign. The login must go on to the next key
// instead of ending at the first refusal.
TEST_F(Sshd, AgentRefusalOfTheConfirmKeyMovesOnToTheNextKey) {
  std::uint16_t p = env_port("SSHD_KEYONLY_PORT");
  trust_all(p);
  AgentEnv use(agent["AGENT_SOCK"]);
  auto r = sftp::connect(params(sftp::ssh_login::Agent{}, p));
  ASSERT_TRUE(r) << r.error().display();
}

TEST_F(Sshd, AgentErrorsHaveTheirTexts) {
  std::uint16_t p = env_port("SSHD_KEYONLY_PORT");
  trust_all(p);
  {
    // The inner blocks limit each AgentEnv, so the first one restores the variable before the
    // second changes it.
    AgentEnv use(agent["AGENT_EMPTY_SOCK"]);
    auto r = sftp::connect(params(sftp::ssh_login::Agent{}, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the SSH agent holds no keys; add one with ssh-add");
  }
  {
    AgentEnv use("");
    auto r = sftp::connect(params(sftp::ssh_login::Agent{}, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no SSH agent is running (SSH_AUTH_SOCK is not set); start one or add your key with ssh-add");
  }
}

TEST_F(Sshd, JumpHostCarriesTheTargetSession) {
  std::uint16_t jport = static_cast<std::uint16_t>(std::stoi(jump["JUMP_PORT"]));
  // Two host keys are checked: the jump host's under its own port and the target's, which SetUp
  // stored. The row goes under the fixture's host, so both peers must be published with the same
  // address.
  known->trust(host, jport, "ssh-ed25519", jump["JUMP_HOSTKEY"]);
  auto c = params(password());
  // The fourth value is the proxy in front of the jump host, none here; the last is the jump
  // host's port.
  c.route = sftp::JumpRoute{jump["JUMP_HOST"], jump["JUMP_USER"], sftp::ssh_login::Password{jump["JUMP_PASSWORD"]}, std::nullopt, jport};
  auto r = sftp::connect(c);
  ASSERT_TRUE(r) << r.error().display();
  auto listed = (*r)->list(root());
  EXPECT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE((*r)->is_alive());
  (*r)->close();
  EXPECT_FALSE((*r)->is_alive());
}

// The login to the jump host works and opening the channel to the target does not. This has to
// surface as Protocol, so it is not mistaken for a rejected login.
TEST_F(Sshd, AJumpHostThatRefusesForwardingFailsWithTheChannelError) {
  std::uint16_t jport = static_cast<std::uint16_t>(std::stoi(jump["JUMP_NOFORWARD_PORT"]));
  known->trust(host, jport, "ssh-ed25519", jump["JUMP_HOSTKEY"]);
  auto c = params(password());
  c.route = sftp::JumpRoute{jump["JUMP_HOST"], jump["JUMP_USER"], sftp::ssh_login::Password{jump["JUMP_PASSWORD"]}, std::nullopt, jport};
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Protocol)) << r.error().display();
}

// The target's keys are stored but not the jump host's. The error must carry the jump host's
// address and port, or the user would accept the key for the wrong machine.
TEST_F(Sshd, TheJumpHostsUnknownKeyNamesTheJumpHost) {
  std::uint16_t jport = static_cast<std::uint16_t>(std::stoi(jump["JUMP_PORT"]));
  auto c = params(password());
  c.route = sftp::JumpRoute{jump["JUMP_HOST"], jump["JUMP_USER"], sftp::ssh_login::Password{jump["JUMP_PASSWORD"]}, std::nullopt, jport};
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(CoreError::Kind::HostKeyUnknown));
  EXPECT_EQ(r.error().host(), host + ":" + jump["JUMP_PORT"]);
}

TEST_F(Sshd, AProxyCarriesTheTargetSessionAndTheLogNamesTheTarget) {
  auto socks = jyr_test::peer_env("socks5");
  ASSERT_TRUE(socks) << socks.error();
  jyr_core::proxy::ProxyParams p;
  p.host = (*socks)["SOCKS5_HOST"];
  p.port = static_cast<std::uint16_t>(std::stoi((*socks)["SOCKS5_PORT"]));
  p.kind = jyr_core::ProxyKind::Socks5;
  auto c = params(password());
  // The proxy's address has no row in the known hosts. The connect can succeed only if the host
  // key is looked up under the target's address.
  c.route = sftp::ssh_route::Proxy{p};
  auto r = sftp::connect(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE((*r)->list(root()));
}

TEST_F(Sshd, AJumpHostBehindAnHttpProxy) {
  auto tiny = jyr_test::peer_env("tinyproxy");
  ASSERT_TRUE(tiny) << tiny.error();
  jyr_core::proxy::ProxyParams p;
  p.host = (*tiny)["TINYPROXY_HOST"];
  p.port = static_cast<std::uint16_t>(std::stoi((*tiny)["TINYPROXY_PORT"]));
  p.kind = jyr_core::ProxyKind::Http;
  p.username = (*tiny)["TINYPROXY_USER"];
  p.password = (*tiny)["TINYPROXY_PASSWORD"];
  std::uint16_t jport = static_cast<std::uint16_t>(std::stoi(jump["JUMP_PORT"]));
  known->trust(host, jport, "ssh-ed25519", jump["JUMP_HOSTKEY"]);
  auto c = params(password());
  // Two hops: the proxy p leads to the jump host, which in turn leads to the target. The fourth
  // value places the proxy before the jump host, not before the target.
  c.route = sftp::JumpRoute{jump["JUMP_HOST"], jump["JUMP_USER"], sftp::ssh_login::Password{jump["JUMP_PASSWORD"]}, p, jport};
  auto r = sftp::connect(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE((*r)->list(root()));
}

TEST_F(Sshd, RunKeepsBothStreamsAndTheExitStatus) {
  auto fs = sftp::connect(params(password()));
  ASSERT_TRUE(fs) << fs.error().display();
  // A nonzero exit is a result, not an error: the call succeeds and carries the status 3.
  auto r = (*fs)->run("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "out");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_EQ(r->exit_status, 3u);
  // Writes 3 MiB and one more byte, but between 1 and 2 MiB is kept. The status is still 0, so the
  // rest is read and dropped, and the command can finish instead of blocking or breaking on a full
  // pipe.
  auto big = (*fs)->run("head -c 3145728 /dev/zero; printf '\\377'");
  ASSERT_TRUE(big);
  EXPECT_GE(big->stdout_text.size(), 1024u * 1024u);
  EXPECT_LE(big->stdout_text.size(), 1024u * 1024u + 1024u * 1024u);
  EXPECT_EQ(big->exit_status, 0u);
  // $$ is the shell itself. A process ended by a signal has no exit status, so the optional is
  // empty, not 0.
  auto killed = (*fs)->run("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_status);
  auto bad = (*fs)->run("printf 'a\\377b'");
  ASSERT_TRUE(bad);
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
  // before b, which would otherwise be read as another hex digit of \xBD.
  EXPECT_EQ(bad->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST_F(Sshd, TerminalEchoesResizesAndEndsWithTheExitStatus) {
  auto fs = sftp::connect(params(password()));
  ASSERT_TRUE(fs) << fs.error().display();
  auto t = (*fs)->open_terminal(80, 24);
  ASSERT_TRUE(t) << t.error().display();
  // Sent before the command, so that stty already sees the new size. The call takes columns first
  // and stty prints rows first, hence "40 120" below.
  t->input.send(jyr_core::fs::TerminalResize{120, 40});
  std::string cmd = "echo TERM=$TERM; stty size; exit 5\n";
  t->input.send(jyr_core::fs::TerminalBytes{std::vector<std::uint8_t>(cmd.begin(), cmd.end())});
  std::string seen;
  std::optional<std::uint32_t> status;
  bool ended = false;
  for (;;) {
    // The 30 s apply to each message, not to the whole loop. Both a timeout and the end of the
    // output stop it, so ended tells whether the exit message really came.
    auto msg = t->output.recv_for(std::chrono::seconds(30));
    if (!msg) break;
    if (auto* b = std::get_if<jyr_core::fs::TerminalBytes>(&*msg)) seen.append(b->data.begin(), b->data.end());
    if (auto* e = std::get_if<jyr_core::fs::TerminalExit>(&*msg)) {
      status = e->status;
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  // An exit message without a status would leave the optional empty and fail here.
  EXPECT_EQ(status, 5u);
  EXPECT_NE(seen.find("TERM=xterm-256color"), std::string::npos) << seen;
  EXPECT_NE(seen.find("40 120"), std::string::npos) << seen;
}

TEST_F(Sshd, ClosingATerminalsInputEndsItWithExit) {
  auto fs = sftp::connect(params(password()));
  ASSERT_TRUE(fs);
  auto t = (*fs)->open_terminal(80, 24);
  ASSERT_TRUE(t);
  // Replacing the sender drops the old one, and that closes the input. No exit command is sent,
  // yet the terminal must still report its end.
  t->input = {};
  bool ended = false;
  for (;;) {
    auto msg = t->output.recv_for(std::chrono::seconds(30));
    if (!msg) break;
    if (std::holds_alternative<jyr_core::fs::TerminalExit>(*msg)) ended = true;
  }
  EXPECT_TRUE(ended);
}

// A listener that accepts and never says a word.
struct SilentServer {
  // Nothing calls accept: the kernel completes connections up to the backlog, so the client's
  // connect succeeds and then waits for a greeting in vain.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentServer() {
    // The port stays 0, which lets the system choose a free one; getsockname then reads it back
    // into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST_F(Sshd, AServerThatNeverSpeaksTimesOutNamingTheTarget) {
  SilentServer silent;
  // No host key is stored for this port, and none is needed, as the exchange never gets that far.
  auto c = params(password(), silent.port);
  c.timeout = std::chrono::seconds(3);
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection error: timed out connecting to 127.0.0.1:" + std::to_string(silent.port));
}

TEST_F(Sshd, ASilentTargetBehindAJumpHostTimesOutNamingTheTarget) {
  SilentServer silent;
  std::uint16_t jport = static_cast<std::uint16_t>(std::stoi(jump["JUMP_PORT"]));
  known->trust(host, jport, "ssh-ed25519", jump["JUMP_HOSTKEY"]);
  // The TCP connection goes to the jump host and its login succeeds; the silence comes from behind
  // it. The message must therefore name the target's port, not jport, or the user would look at
  // the wrong machine.
  auto c = params(password(), silent.port);
  c.timeout = std::chrono::seconds(3);
  c.route = sftp::JumpRoute{jump["JUMP_HOST"], jump["JUMP_USER"], sftp::ssh_login::Password{jump["JUMP_PASSWORD"]}, std::nullopt, jport};
  auto r = sftp::connect(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection error: timed out connecting to 127.0.0.1:" + std::to_string(silent.port));
}

}  // namespace

// libssh 0.10 loses the reply buffer of an agent signature that the agent refuses (the
// "ssh-add -c" test); its frames carry no symbols, so the library as a whole is named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so.4\n"; }
