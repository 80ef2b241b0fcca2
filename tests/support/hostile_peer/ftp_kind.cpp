// The FTP kind: FakeFtpServer scripted by calls.
//
// Calls: {"op":"greeting", "text": text or null (the server never says a word)},
//   {"op":"features", "lines": [" MLSD", ...] or null (FEAT answers 502)},
//   {"op":"listing", "verb": "MLSD" | "LIST", "path", "lines": [...]}, {"op":"file", "path", "content"},
//   {"op":"reply", "verb", "text"}: every command of the verb answers this and does nothing else,
//   {"op":"stall", "verb", "data"}: the command's data connection is opened, "150" said, the data
//       (may be empty) sent, and then nothing more until the client sends its next command or goes,
//   {"op":"requests"} -> {"requests": [{"line": command line as sent}]},
//   {"op":"read", "path"} -> {"exists": bool, "content": text or null}

#include "core/fs/byte_names.hpp"
#include "tests/support/fake_ftp_server.hpp"
#include "tests/support/hostile_peer/instance.hpp"

namespace jyr_hostile {

namespace {

std::vector<std::string> lines_of(const Json& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(jyr_core::fs::bytes_from_text(l.get<std::string>()));
  return out;
}

class Ftp final : public Instance {
 public:
  explicit Ftp(Log log) {
    server_.set_observer([log = std::move(log)](const std::string& line) { log(text_of(line)); });
  }

  int port() const override { return server_.port(); }

  Json call(const std::string& op, const Json& args) override {
    if (op == "greeting") {
      server_.set_greeting(args.at("text").is_null() ? std::nullopt : std::optional(bytes_of(args, "text")));
    } else if (op == "features") {
      server_.set_features(args.at("lines").is_null() ? std::nullopt : std::optional(lines_of(args.at("lines"))));
    } else if (op == "listing") {
      server_.set_listing(args.at("verb").get<std::string>(), bytes_of(args, "path"), lines_of(args.at("lines")));
    } else if (op == "file") {
      server_.add_file(bytes_of(args, "path"), bytes_of(args, "content"));
    } else if (op == "reply") {
      server_.set_reply(args.at("verb").get<std::string>(), bytes_of(args, "text"));
    } else if (op == "stall") {
      server_.set_handler(args.at("verb").get<std::string>(),
                          [data = bytes_of(args, "data")](jyr_test::FakeFtpServer::Session& s, const std::string&) {
                            if (!s.open_data()) return;
                            s.reply("150 Here comes the directory listing.");
                            if (!data.empty()) s.send_data(data);
                            (void)s.read_command();
                          });
    } else if (op == "requests") {
      Json out = Json::array();
      for (const auto& c : server_.commands()) out.push_back(Json{{"line", text_of(c)}});
      return Json{{"requests", std::move(out)}};
    } else if (op == "read") {
      auto content = server_.file(bytes_of(args, "path"));
      return Json{{"exists", content.has_value()}, {"content", content ? Json(text_of(*content)) : Json(nullptr)}};
    } else {
      throw BadCall("ftp has no call " + op);
    }
    return Json::object();
  }

 private:
  jyr_test::FakeFtpServer server_;
};

}  // namespace

std::unique_ptr<Instance> make_ftp(Log log) { return std::make_unique<Ftp>(std::move(log)); }

}  // namespace jyr_hostile
