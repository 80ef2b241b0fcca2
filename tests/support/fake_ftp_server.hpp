#pragma once

// A scripted FTP server on 127.0.0.1 for the replies that real servers do not give on demand
// (a 550 for one MLSD, a refused EPSV, a greeting that never comes, a stale 226, a dropped
// connection), and for checking the exact commands a client sends.
//
//   jyr_test::FakeFtpServer server;
//   server.add_file("/a.txt", "hello");
//   server.set_reply("MLSD", "550 not today");          // every MLSD answers 550
//   ... connect a client to 127.0.0.1:server.port() ...
//   EXPECT_THAT(server.commands(), Contains("LIST /"));
//
// Plain FTP only, one control connection at a time (a later one waits), served on a thread of
// its own. By default it behaves like a small well-mannered server: USER 331, PASS 230 for any
// password, TYPE 200, FEAT with the features given (MLSD by default), PWD "/", EPSV, PASV,
// PORT and EPRT data connections, LIST and MLSD from the listings given, RETR with REST, STOR,
// APPE, MKD, DELE, RMD, RNFR/RNTO, SITE 200, NOOP, ABOR and QUIT.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jyr_test {

class FakeFtpServer {
 public:
  // What a handler can do on the connection it serves.
  class Session {
   public:
    // Sends reply lines; "\r\n" is added to each line of the text (lines split at '\n').
    void reply(std::string_view text);
    // The data connection of the last EPSV, PASV, PORT or EPRT (accepted or connected now);
    // false when there is none or it does not come within 10 s.
    bool open_data();
    // For an active-mode data connection: connects to the client's PORT or EPRT address from
    // another local address (say "127.0.0.2"), writes the bytes and closes; false when the
    // connection cannot be made. The real data connection stays to be opened.
    bool intrude_active(const std::string& source_ip, std::string_view bytes);
    void send_data(std::string_view bytes);
    // Reads the data connection to its end.
    std::string receive_data();
    void close_data();
    // Closes the control connection (the server then waits for the next one).
    void drop();
    // Reads the next command line within 10 s (without its line end; it is recorded among the
    // commands); none when the client closed the connection.
    std::optional<std::string> read_command();

   private:
    friend class FakeFtpServer;
    FakeFtpServer* server_ = nullptr;
    int control_ = -1;
    int data_listener_ = -1;
    int data_ = -1;
    std::string active_host_;
    std::uint16_t active_port_ = 0;
    std::string buffered_;
    bool dropped_ = false;
    std::uint64_t rest_ = 0;
    std::string rename_from_;
  };

  using Handler = std::function<void(Session&, const std::string& argument)>;

  FakeFtpServer();
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // ---- script (set before the client connects, or between its commands) ----
  // The greeting; none: the server accepts the connection and never says a word.
  void set_greeting(std::optional<std::string> text);
  // The feature lines of FEAT (" MLSD" style, without the 211 lines); none: FEAT answers 502.
  void set_features(std::optional<std::vector<std::string>> lines);
  void set_pwd_reply(std::string text);
  // USER answers 230 at once: no password is asked.
  void set_user_logs_in(bool on);
  // The lines LIST or MLSD sends for a path (a path without lines sends an empty listing).
  void set_listing(std::string verb, std::string path, std::vector<std::string> lines);
  void add_file(std::string path, std::string content);
  std::optional<std::string> file(const std::string& path) const;
  // Every command of this verb answers with this fixed reply text and does nothing else.
  void set_reply(std::string verb, std::string text);
  // Every command of this verb is served by this function instead.
  void set_handler(std::string verb, Handler handler);
  // Sees every command line as it is received (on the server's thread).
  void set_observer(std::function<void(const std::string&)> observer);

  // ---- what happened ----
  // Every command line received, in order, as sent (PASS with its argument).
  std::vector<std::string> commands() const;
  // Only the commands from the first one whose line starts with `from` on.
  std::vector<std::string> commands_since(std::string_view from) const;
  // Waits (10 s at most) until a command line starting with `prefix` has been received.
  bool wait_for_command(std::string_view prefix) const;
  // Control connections accepted so far.
  int connections() const;

 private:
  void serve();
  void serve_connection(int fd);
  void dispatch(Session& s, const std::string& verb, const std::string& arg);
  void default_handler(Session& s, const std::string& verb, const std::string& arg);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::string> greeting_ = "220 fake FTP server ready";
  std::optional<std::vector<std::string>> features_ = std::vector<std::string>{" MLSD", " EPSV", " REST STREAM"};
  std::string pwd_reply_ = "257 \"/\" is the current directory";
  bool user_logs_in_ = false;
  std::map<std::string, std::vector<std::string>> listings_;  // "VERB path"
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, Handler> handlers_;
  std::function<void(const std::string&)> observer_;
  std::vector<std::string> commands_;
  int connections_ = 0;
};

}  // namespace jyr_test
