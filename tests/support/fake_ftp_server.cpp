/*
 * A scriptable FTP server on loopback for client tests. One thread accepts a connection, reads its
 * commands line by line and dispatches each to a test's handler, a fixed reply or the built-in
 * behaviour, in that order of preference. Listings, files and replies are shared with the test
 * thread under mu_, while the Session belongs to the server thread. A pipe wakes the blocking
 * waits when the server is destroyed.
 */
#include "tests/support/fake_ftp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace jyr_test {

namespace {

constexpr int kWaitMs = 10'000;

// Resets the descriptor to -1, so closing it again does nothing and the >= 0 checks elsewhere show
// whether it is open.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Binds to port 0 so that the system picks a free port, then reports it through `port`. On failure
// it returns -1 and leaves `port` unchanged.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool wait_readable(int fd, int wake, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n = ::poll(p, wake >= 0 ? 2 : 1, timeout_ms);
  // A wake-up wins over data that is ready at the same time, so a server being destroyed stops
  // reading. Hang-ups and errors count as readable because the recv that follows reports them.
  return n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (wake < 0 || p[1].revents == 0);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // otherwise end the test process. The rest of the bytes is then dropped without a report.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// ---- session ----------------------------------------------------------------------------------

void FakeFtpServer::Session::reply(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Each line of the text gets its own CRLF: "211-Features:\n211 End" goes out as two lines. The
  // <= makes an empty text send one blank line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(start, end - start));
    out += "\r\n";
    start = end + 1;
  }
  write_all(control_, out);
}

bool FakeFtpServer::Session::open_data() {
  close_fd(data_);
  // At most one of the listener and the active port is set, since each of the commands that choose
  // a mode clears the other.
  if (data_listener_ >= 0) {
    if (!wait_readable(data_listener_, server_->wake_[0], kWaitMs)) return false;
    data_ = ::accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A passive listener serves one data connection; the next transfer needs a new EPSV or PASV.
    close_fd(data_listener_);
    return data_ >= 0;
  }
  if (active_port_ != 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(active_port_);
    ::inet_pton(AF_INET, active_host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return false;
    }
    // Cleared after a successful connect, so the next transfer needs a new PORT or EPRT.
    active_port_ = 0;
    data_ = fd;
    return true;
  }
  return false;
}

bool FakeFtpServer::Session::intrude_active(const std::string& source_ip, std::string_view bytes) {
  if (active_port_ == 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(active_port_);
  ::inet_pton(AF_INET, active_host_.c_str(), &to.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) write_all(fd, bytes);
  ::close(fd);
  return ok;
}

void FakeFtpServer::Session::send_data(std::string_view bytes) { write_all(data_, bytes); }

std::string FakeFtpServer::Session::receive_data() {
  std::string out;
  char buf[65536];
  // Ends when the client closes the connection, after 10 s of silence or on a wake-up; in each
  // case what came so far is returned.
  while (data_ >= 0 && wait_readable(data_, server_->wake_[0], kWaitMs)) {
    ssize_t n = ::recv(data_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void FakeFtpServer::Session::close_data() { close_fd(data_); }

void FakeFtpServer::Session::drop() {
  dropped_ = true;
  close_data();
  close_fd(data_listener_);
  // Only shut down here, because serve() owns the control descriptor and closes it once the
  // session has ended.
  if (control_ >= 0) ::shutdown(control_, SHUT_RDWR);
}

std::optional<std::string> FakeFtpServer::Session::read_command() {
  for (;;) {
    // One recv can bring several commands or half of one, so bytes stay in buffered_ until a line
    // feed completes a line.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::function<void(const std::string&)> observer;
      {
        std::lock_guard g(server_->mu_);
        // Recorded before the command is carried out, so a test that sees it in the list cannot
        // assume that its reply has been sent.
        server_->commands_.push_back(line);
        observer = server_->observer_;
      }
      server_->cv_.notify_all();
      // Called on the server thread without the lock, so the observer may call the server's own
      // functions. The reply waits until it returns.
      if (observer) observer(line);
      return line;
    }
    if (dropped_ || !wait_readable(control_, server_->wake_[0], kWaitMs)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// ---- server -----------------------------------------------------------------------------------

FakeFtpServer::FakeFtpServer() {
  listener_ = listen_on_loopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because the thread uses the listener and the pipe from its first step.
  thread_ = std::thread([this] { serve(); });
}

FakeFtpServer::~FakeFtpServer() {
  stopping_ = true;
  // The byte is never read, so the pipe stays readable and wakes every later wait too. The thread
  // must be joined before the descriptors it polls are closed.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  close_fd(listener_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void FakeFtpServer::set_greeting(std::optional<std::string> text) {
  std::lock_guard g(mu_);
  greeting_ = std::move(text);
}
void FakeFtpServer::set_features(std::optional<std::vector<std::string>> lines) {
  std::lock_guard g(mu_);
  features_ = std::move(lines);
}
void FakeFtpServer::set_pwd_reply(std::string text) {
  std::lock_guard g(mu_);
  pwd_reply_ = std::move(text);
}
void FakeFtpServer::set_user_logs_in(bool on) {
  std::lock_guard g(mu_);
  user_logs_in_ = on;
}
void FakeFtpServer::set_listing(std::string verb, std::string path, std::vector<std::string> lines) {
  std::lock_guard g(mu_);
  // The key is the verb and the path joined by a blank, such as "LIST /pub", and must match what
  // the client asks for exactly: "/pub/" is another key.
  listings_[verb + " " + path] = std::move(lines);
}
void FakeFtpServer::add_file(std::string path, std::string content) {
  std::lock_guard g(mu_);
  files_[std::move(path)] = std::move(content);
}
std::optional<std::string> FakeFtpServer::file(const std::string& path) const {
  std::lock_guard g(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}
void FakeFtpServer::set_reply(std::string verb, std::string text) {
  std::lock_guard g(mu_);
  replies_[std::move(verb)] = std::move(text);
}
void FakeFtpServer::set_handler(std::string verb, Handler handler) {
  std::lock_guard g(mu_);
  // dispatch() looks verbs up in upper case, so a handler or a fixed reply stored under "retr"
  // would not be found.
  handlers_[std::move(verb)] = std::move(handler);
}
void FakeFtpServer::set_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard g(mu_);
  observer_ = std::move(observer);
}

std::vector<std::string> FakeFtpServer::commands() const {
  std::lock_guard g(mu_);
  return commands_;
}

std::vector<std::string> FakeFtpServer::commands_since(std::string_view from) const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  bool on = false;
  for (const auto& c : commands_) {
    // Starts at the first command with the prefix and keeps everything after it: USER, PASS, LIST,
    // QUIT from "LIST" gives LIST, QUIT. Without a match the result is empty.
    if (!on && c.rfind(from, 0) == 0) on = true;
    if (on) out.push_back(c);
  }
  return out;
}

bool FakeFtpServer::wait_for_command(std::string_view prefix) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
    // The whole record is searched, so a matching command that came before this call ends the wait
    // at once.
    for (const auto& c : commands_) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  });
}

int FakeFtpServer::connections() const {
  std::lock_guard g(mu_);
  return connections_;
}

void FakeFtpServer::serve() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard g(mu_);
      ++connections_;
    }
    // Connections are served one after another: a second client stays in the listen backlog,
    // without a greeting, until the first session ends.
    serve_connection(fd);
    ::close(fd);
  }
}

void FakeFtpServer::serve_connection(int fd) {
  Session s;
  s.server_ = this;
  s.control_ = fd;
  std::optional<std::string> greeting;
  {
    std::lock_guard g(mu_);
    greeting = greeting_;
  }
  // Without a greeting the client is connected but hears nothing, which lets a test meet a silent
  // server.
  if (greeting) s.reply(*greeting);
  while (!stopping_ && !s.dropped_) {
    // The client may stay quiet for long between commands: wait for it without a limit.
    if (s.buffered_.find('\n') == std::string::npos) {
      // Skipped when a full line is already buffered: those bytes have left the socket, so a poll
      // could wait forever for a client that is itself waiting for the reply. Once a command has
      // begun, read_command() gives its remaining bytes 10 s at a time.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
    }
    auto line = s.read_command();
    if (!line) break;
    auto space = line->find(' ');
    // Without a blank, substr takes the whole line as the verb and the argument stays empty.
    std::string verb = upper(line->substr(0, space));
    std::string arg = space == std::string::npos ? std::string() : line->substr(space + 1);
    dispatch(s, verb, arg);
    // The session ends after QUIT even when a handler or a fixed reply answered it.
    if (verb == "QUIT") break;
  }
  s.close_data();
  close_fd(s.data_listener_);
}

void FakeFtpServer::dispatch(Session& s, const std::string& verb, const std::string& arg) {
  Handler handler;
  std::optional<std::string> fixed;
  {
    // Handler and reply are copied out and used after the lock is released, so a handler may call
    // functions that take mu_, such as file() or set_reply().
    std::lock_guard g(mu_);
    if (auto it = handlers_.find(verb); it != handlers_.end()) handler = it->second;
    if (auto it = replies_.find(verb); it != replies_.end()) fixed = it->second;
  }
  if (handler) {
    handler(s, arg);
  } else if (fixed) {
    s.reply(*fixed);
  } else {
    default_handler(s, verb, arg);
  }
}

void FakeFtpServer::default_handler(Session& s, const std::string& verb, const std::string& arg) {
  // Opens a new data listener and forgets an earlier one as well as any active-mode target, so the
  // mode asked for last is the one used.
  auto open_passive = [&]() -> std::uint16_t {
    close_fd(s.data_listener_);
    std::uint16_t port = 0;
    s.data_listener_ = listen_on_loopback(port);
    s.active_port_ = 0;
    return port;
  };
  auto lines_of = [&](const std::string& key) {
    std::lock_guard g(mu_);
    auto it = listings_.find(key);
    // An unknown key is an empty directory, not an error.
    return it == listings_.end() ? std::vector<std::string>{} : it->second;
  };

  if (verb == "USER") {
    bool at_once;
    {
      std::lock_guard g(mu_);
      at_once = user_logs_in_;
    }
    s.reply(at_once ? "230 logged in" : "331 password please");
  } else if (verb == "PASS") {
    s.reply("230 logged in");
  } else if (verb == "TYPE") {
    s.reply("200 type set");
  } else if (verb == "FEAT") {
    std::optional<std::vector<std::string>> features;
    {
      std::lock_guard g(mu_);
      features = features_;
    }
    if (!features) {
      s.reply("502 FEAT not implemented");
    } else {
      std::string text = "211-Features:";
      // The features are sent exactly as given, so a test supplies the leading blank itself if it
      // wants one.
      for (const auto& f : *features) text += "\n" + f;
      s.reply(text + "\n211 End");
    }
  } else if (verb == "PWD") {
    std::lock_guard g(mu_);
    std::string r = pwd_reply_;
    s.reply(r);
  } else if (verb == "EPSV") {
    s.reply(fmt::format("229 Entering Extended Passive Mode (|||{}|)", open_passive()));
  } else if (verb == "PASV") {
    // The port travels as two bytes: 50000 is sent as 195,80, since 195 * 256 + 80 = 50000.
    std::uint16_t port = open_passive();
    // A real address that is not ours: the client must use the control connection's peer.
    s.reply(fmt::format("227 Entering Passive Mode (10,255,255,1,{},{}).", port / 256, port % 256));
  } else if (verb == "PORT") {
    unsigned n[6] = {};
    if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6) {
      s.reply("501 bad PORT");
      return;
    }
    close_fd(s.data_listener_);
    s.active_host_ = fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], n[3]);
    s.active_port_ = static_cast<std::uint16_t>(n[4] * 256 + n[5]);
    s.reply("200 PORT ok");
  } else if (verb == "EPRT") {
    // |1|127.0.0.1|port|
    char d = arg.empty() ? '|' : arg[0];
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start < arg.size()) {
      auto end = arg.find(d, start);
      if (end == std::string::npos) break;
      parts.push_back(arg.substr(start, end - start));
      start = end + 1;
    }
    if (parts.size() != 3 || parts[0] != "1") {
      s.reply("522 use (1)");
      return;
    }
    close_fd(s.data_listener_);
    s.active_host_ = parts[1];
    s.active_port_ = static_cast<std::uint16_t>(std::stoi(parts[2]));
    s.reply("200 EPRT ok");
  } else if (verb == "LIST" || verb == "MLSD") {
    // LIST options ("-a", "-la /pub") come before the path.
    std::string path = arg;
    // "-la /pub" becomes "/pub", while "-a" alone becomes empty and then "/".
    if (verb == "LIST" && path.rfind("-", 0) == 0) {
      const auto blank = path.find(' ');
      path = blank == std::string::npos ? std::string() : path.substr(blank + 1);
    }
    if (path.empty()) path = "/";
    auto lines = lines_of(verb + " " + path);
    s.reply(fmt::format("150 Here comes the {} of {}", verb, path));
    // The 150 reply has gone out before this, so a failed data connection is reported as a second
    // reply to the same command.
    if (!s.open_data()) {
      s.reply("425 no data connection");
      return;
    }
    for (const auto& l : lines) s.send_data(l + "\r\n");
    s.close_data();
    s.reply("226 Directory send OK");
  } else if (verb == "REST") {
    // The offset is kept for the next RETR.
    s.rest_ = std::stoull(arg);
    s.reply(fmt::format("350 Restart position accepted ({})", s.rest_));
  } else if (verb == "RETR") {
    auto content = file(arg);
    std::uint64_t rest = s.rest_;
    // Reset before the file is checked, so a failed RETR uses up the offset too and a later one
    // starts from the beginning.
    s.rest_ = 0;
    if (!content) {
      s.reply("550 No such file");
      return;
    }
    s.reply("150 Opening BINARY mode data connection");
    if (!s.open_data()) {
      s.reply("425 no data connection");
      return;
    }
    // With 10 bytes of content and an offset of 4, the last 6 are sent. An offset at or past the
    // end sends nothing but still completes with 226.
    if (rest < content->size()) s.send_data(std::string_view(*content).substr(rest));
    s.close_data();
    s.reply("226 Transfer complete");
  } else if (verb == "STOR" || verb == "APPE") {
    s.reply("150 Ok to send data");
    if (!s.open_data()) {
      s.reply("425 no data connection");
      return;
    }
    // Received without the lock, so the test thread can use the server during a long upload; the
    // file changes in one step afterwards.
    std::string bytes = s.receive_data();
    s.close_data();
    {
      std::lock_guard g(mu_);
      if (verb == "STOR") {
        files_[arg] = bytes;
      } else {
        // Appending to an unknown path creates the file, since the map lookup adds an empty one.
        files_[arg] += bytes;
      }
    }
    s.reply("226 Transfer complete");
  } else if (verb == "MKD") {
    // Directories are not recorded; only the reply tells the client that one was made.
    s.reply(fmt::format("257 \"{}\" created", arg));
  } else if (verb == "DELE" || verb == "RMD") {
    {
      std::lock_guard g(mu_);
      // Erasing an unknown path does nothing, and the client still gets 250.
      files_.erase(arg);
    }
    s.reply("250 ok");
  } else if (verb == "RNFR") {
    s.rename_from_ = arg;
    s.reply("350 ready for RNTO");
  } else if (verb == "RNTO") {
    std::lock_guard g(mu_);
    // The content moves to the new path, replacing a file already there. An unknown source changes
    // nothing and is answered with 250 as well.
    if (auto it = files_.find(s.rename_from_); it != files_.end()) {
      files_[arg] = it->second;
      files_.erase(it);
    }
    s.reply("250 renamed");
  } else if (verb == "SITE") {
    s.reply("200 SITE command ok");
  } else if (verb == "NOOP") {
    s.reply("200 NOOP ok");
  } else if (verb == "ABOR") {
    s.close_data();
    s.reply("226 ABOR ok");
  } else if (verb == "QUIT") {
    s.reply("221 Goodbye");
  } else {
    s.reply("502 not implemented");
  }
}

}  // namespace jyr_test
