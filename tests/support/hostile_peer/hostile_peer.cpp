// jyr-hostile-peer: the scripted hostile servers (S3, WebDAV, SFTP, FTP) as one peer process,
// started by scripts/peers (scripts/peers.d/hostile.sh). Tests make their own instances through
// one control route on 127.0.0.1:
//
//   POST   /instances       {"kind": "s3" | "webdav" | "sftp" | "ftp", "test": name for the log}
//                            -> 201 {"id": N, "port": P}
//   POST   /instances/N     {"op": NAME, ...}  -> 200 the call's answer (see the kinds' files)
//   DELETE /instances/N     ends the instance and its server
//
// Each instance serves on a port of its own, so tests running side by side never see each
// other's. Every control call and every request an instance receives is written to standard
// output (the peer's log), one line each.
//
//   jyr-hostile-peer --port PORT

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/fs/byte_names.hpp"
#include "tests/support/hostile_peer/instance.hpp"
#include "tests/support/http_server.hpp"

namespace jyr_hostile {

std::string bytes_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw BadCall(fmt::format("the call has no text \"{}\"", key));
  return jyr_core::fs::bytes_from_text(it->get<std::string>());
}

std::string text_of(std::string_view bytes) { return jyr_core::fs::text_from_bytes(bytes); }

namespace {

using jyr_test::HttpExchange;
using jyr_test::HttpReply;

std::mutex log_mu;

void log_line(const std::string& line) {
  std::lock_guard lk(log_mu);
  std::cout << line << std::endl;
}

class Peer {
 public:
  HttpReply handle(const HttpExchange& ex) {
    const std::string path = ex.path();
    try {
      if (path == "/instances" && ex.method == "POST") return create(Json::parse(ex.body));
      const std::string prefix = "/instances/";
      if (path.rfind(prefix, 0) != 0) return HttpReply::text(404, "no such route");
      const int id = std::stoi(path.substr(prefix.size()));
      if (ex.method == "DELETE") return end(id);
      if (ex.method != "POST") return HttpReply::text(405, "POST or DELETE");
      std::shared_ptr<Instance> instance;
      {
        std::lock_guard lk(mu_);
        auto it = instances_.find(id);
        if (it == instances_.end()) return HttpReply::text(404, fmt::format("no instance {}", id));
        instance = it->second;
      }
      const Json args = Json::parse(ex.body);
      const std::string op = args.at("op").get<std::string>();
      if (op != "requests" && op != "read") {
        std::string shown = args.dump();
        if (shown.size() > 300) shown = shown.substr(0, 300) + fmt::format("... ({} bytes)", shown.size());
        log_line(fmt::format("#{} call {}", id, shown));
      }
      return HttpReply::text(200, instance->call(op, args).dump(), "application/json");
    } catch (const std::exception& e) {
      log_line(fmt::format("refused {} {}: {}", ex.method, path, e.what()));
      return HttpReply::text(400, e.what());
    }
  }

 private:
  HttpReply create(const Json& args) {
    const std::string kind = args.at("kind").get<std::string>();
    int id;
    {
      std::lock_guard lk(mu_);
      id = next_id_++;
    }
    Log log = [id, kind](const std::string& line) { log_line(fmt::format("#{} {}: {}", id, kind, line)); };
    std::unique_ptr<Instance> made = kind == "s3"       ? make_s3(log)
                                     : kind == "webdav" ? make_webdav(log)
                                     : kind == "sftp"   ? make_sftp(log)
                                     : kind == "ftp"    ? make_ftp(log)
                                                        : nullptr;
    if (!made) throw BadCall("no kind " + kind);
    const int port = made->port();
    {
      std::lock_guard lk(mu_);
      instances_[id] = std::move(made);
    }
    log_line(fmt::format("#{} {} started on port {} for {}", id, kind, port, args.value("test", "")));
    return HttpReply::text(201, Json{{"id", id}, {"port", port}}.dump(), "application/json");
  }

  HttpReply end(int id) {
    std::shared_ptr<Instance> gone;
    {
      std::lock_guard lk(mu_);
      auto it = instances_.find(id);
      if (it == instances_.end()) return HttpReply::text(404, fmt::format("no instance {}", id));
      gone = std::move(it->second);
      instances_.erase(it);
    }
    gone.reset();
    log_line(fmt::format("#{} ended", id));
    return HttpReply::empty(204);
  }

  std::mutex mu_;
  int next_id_ = 1;
  std::map<int, std::shared_ptr<Instance>> instances_;
};

}  // namespace

}  // namespace jyr_hostile

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  if (port <= 0 || port > 65535) {
    std::cerr << "usage: jyr-hostile-peer --port PORT\n";
    return 2;
  }
  jyr_hostile::Peer peer;
  jyr_test::HttpServer control([&](const jyr_test::HttpExchange& ex) { return peer.handle(ex); }, std::nullopt, port);
  jyr_hostile::log_line(fmt::format("hostile peer: control route on 127.0.0.1:{}", control.port()));
  for (;;) ::pause();
}
