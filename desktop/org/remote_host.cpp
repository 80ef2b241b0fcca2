#include "desktop/org/remote_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/fs/http/client.hpp"
#include "core/ids.hpp"
#include "core/log/log.hpp"
#include "core/net/websocket.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/settings.hpp"
#include "core/json/json.hpp"
#include "core/text.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/org/host_calls.hpp"
#include "desktop/org/live.hpp"
#include "desktop/org/replies.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/session.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::remote_host {

namespace {

using Clock = std::chrono::steady_clock;
using jyr_core::net::WsEvent;
using jyr_core::net::WsFrame;

constexpr const char* kOff = "Remote access is off.";
constexpr const char* kNoFolders = "Choose at least one folder to share.";
constexpr const char* kSignIn = "Sign in to your organisation to use remote access.";
constexpr const char* kSwitchedOff = "Your admin has switched off remote access for you.";
constexpr const char* kNetworkChanged = "This computer's network changed; reconnecting.";
constexpr const char* kClosed = "The connection to the server closed.";
constexpr const char* kSilent = "The server stopped answering.";

std::mutex status_mu;
RemoteAccessStatus& status_value() {
  static RemoteAccessStatus s = RemoteAccessStatus::off(kOff);
  return s;
}

std::string trimmed_server(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A call frame's id: an unsigned JSON integer, else none.
std::optional<std::uint64_t> call_id(const Json& frame) {
  auto it = frame.find("id");
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

jyr_core::runtime::Notify& reconcile_wakeup() {
  static jyr_core::runtime::Notify wakeup;
  return wakeup;
}

nlohmann::ordered_json serialize_remote_access_status(const RemoteAccessStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  switch (s.state) {
    case RemoteAccessStatus::State::Off:
      j["state"] = "off";
      j["reason"] = s.text;
      break;
    case RemoteAccessStatus::State::Connecting: j["state"] = "connecting"; break;
    case RemoteAccessStatus::State::On:
      j["state"] = "on";
      j["folders"] = s.folders;
      break;
    case RemoteAccessStatus::State::Problem:
      j["state"] = "problem";
      j["message"] = s.text;
      break;
  }
  return j;
}

RemoteAccessStatus current_status() {
  std::lock_guard lk(status_mu);
  return status_value();
}

void set_status(org::OrgState& org, const RemoteAccessStatus& s) {
  std::lock_guard lk(status_mu);
  if (status_value() == s) return;
  status_value() = s;
  // Sent while the status lock is held, so events leave in the order of the changes.
  org::AppLease app(org);
  if (app) (void)app->host().emit("remote-access", serialize_remote_access_status(s));
}

std::string host_address(const HostSetup& setup) {
  return org::socket_address(trimmed_server(setup.server_url), "/api/v1/remote/host", setup.token);
}

std::optional<std::string> local_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::string machine_id(const std::optional<std::string>& dir) {
  if (!dir) return {};
  const auto file = std::filesystem::path(*dir) / "machine-id";
  {
    std::ifstream in(file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string id(jyr_core::text::trim_unicode(ss.str()));
      if (!id.empty()) return id;
    }
  }
  std::string id = jyr_core::ids::new_uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  std::ofstream out(file, std::ios::trunc);
  out << id;
  return id;
}

std::optional<std::string> run_session(org::OrgState& org, const HostSetup& setup,
                                       const jyr_core::runtime::CancelToken& token) {
  auto connected = jyr_core::net::WebSocket::connect(host_address(setup), token);
  if (!connected) {
    if (connected.error().cancelled) return std::nullopt;
    if (connected.error().status == 403) return std::string(kSwitchedOff);
    return fmt::format("Cannot reach the server: {}", connected.error().text);
  }
  std::shared_ptr<jyr_core::net::WebSocket> ws = std::move(*connected);
  // Calls still running hold the socket; the session's end closes it all the same.
  struct CloseAtEnd {
    jyr_core::net::WebSocket& ws;
    ~CloseAtEnd() { ws.close(); }
  } close_at_end{*ws};

  Json hello = Json::object();
  Json folders = Json::array();
  for (const auto& f : setup.folders) folders.push_back(Json{{"name", f.name}, {"read_only", f.read_only}});
  hello["folders"] = std::move(folders);
  hello["machine"] = setup.machine_id;
  hello["name"] = setup.name;
  hello["type"] = "hello";
  if (auto e = ws->send_text_wait(hello.dump(-1, ' ', false, Json::error_handler_t::replace), token)) {
    if (token.is_cancelled()) return std::nullopt;
    return *e;
  }
  set_status(org, RemoteAccessStatus::on(setup.folders.size()));
  JYR_INFO(kLogTarget, "remote access: sharing {} folder(s) as {}", setup.folders.size(), setup.name);

  // Calls still running when the session ends find their context cancelled.
  auto ctx = std::make_shared<CallContext>();
  ctx->folders = setup.folders;
  const jyr_core::runtime::CancelToken session = token.child();
  ctx->session = session;
  struct EndCalls {
    jyr_core::runtime::CancelToken t;
    ~EndCalls() { t.cancel(); }
  } end_calls{session};

  const auto address = local_address();
  auto deadline = Clock::now() + jyr_core::runtime::timings().host_read_deadline;
  auto next_check = Clock::now() + jyr_core::runtime::timings().host_network_check;
  for (;;) {
    auto ev = ws->next(std::min(deadline, next_check), token);
    const auto now = Clock::now();
    switch (ev.kind) {
      case WsEvent::Kind::Cancelled: return std::nullopt;
      case WsEvent::Kind::Closed: return std::nullopt;
      case WsEvent::Kind::Failed: return ev.write_failed ? std::string(kClosed) : ev.error;
      case WsEvent::Kind::Timeout:
        if (now >= deadline) return std::string(kSilent);
        if (now >= next_check) {
          next_check = now + jyr_core::runtime::timings().host_network_check;
          auto current = local_address();
          if (current != address) {
            JYR_INFO(kLogTarget, "remote access: network changed ({} -> {})", address.value_or("none"),
                     current.value_or("none"));
            return std::string(kNetworkChanged);
          }
        }
        continue;
      case WsEvent::Kind::Frame: break;
    }
    deadline = now + jyr_core::runtime::timings().host_read_deadline;
    if (ev.frame.kind != WsFrame::Kind::Text) continue;
    auto frame = jyr_core::json::decode_document(ev.frame.data);
    if (!frame || !frame->is_object()) continue;
    auto type = frame->find("type");
    if (type == frame->end() || !type->is_string()) continue;
    if (*type == "ping") {
      if (!ws->send_text(R"({"type":"pong"})")) return std::string(kClosed);
    } else if (*type == "call") {
      auto id = call_id(*frame);
      if (!id) continue;
      auto task = jyr_core::runtime::spawn("remote-call", [ws, ctx, call = std::move(*frame), id = *id] {
        auto reply = handle_paced_call(*ctx, call, id);
        // Dropped once the session is gone.
        (void)(reply.binary ? ws->send_binary(std::move(reply.data)) : ws->send_text(std::move(reply.data)));
      });
      if (!task) {
        auto reply = handle_call(*ctx, Json{{"op", "busy"}}, *id);
        (void)ws->send_text(std::move(reply.data));
      }
    }
  }
}

std::chrono::milliseconds next_wait(std::chrono::milliseconds& backoff, std::chrono::steady_clock::duration lasted,
                                    std::string_view message, const jyr_core::runtime::Timings& t) {
  if (lasted > t.host_long_session) backoff = t.host_backoff;
  auto wait = backoff;
  if (message.find("switched off") != std::string_view::npos) {
    wait = t.host_switched_off_wait;
  } else if (message == kNetworkChanged) {
    wait = t.host_network_changed_wait;
  }
  backoff = std::min(2 * backoff, t.host_backoff_max);
  return wait;
}

void supervise(const std::shared_ptr<org::OrgState>& org, const HostSetup& setup,
               const jyr_core::runtime::CancelToken& token) {
  auto backoff = jyr_core::runtime::timings().host_backoff;
  for (;;) {
    if (token.is_cancelled()) return;
    set_status(*org, RemoteAccessStatus::connecting());
    const auto started = Clock::now();
    auto ended = run_session(*org, setup, token);
    if (token.is_cancelled()) return;
    const auto t = jyr_core::runtime::timings();
    // The text may come from the server or the network layer: it never shows the token.
    std::string message = org::mask_token(ended.value_or(kClosed), setup.token);
    JYR_WARN(kLogTarget, "remote access: {}", message);
    set_status(*org, RemoteAccessStatus::problem(message));
    const auto wait = next_wait(backoff, Clock::now() - started, message, t);
    if (!jyr_core::runtime::sleep_for(token, wait)) return;
  }
}

namespace {

struct Running {
  HostSetup setup;
  jyr_core::runtime::CancelToken token;
};

// Best effort: tells the server that this computer stops hosting.
void unregister(const std::string& server, const std::string& token) {
  auto client = jyr_core::http::build_client(jyr_core::runtime::timings().host_unregister_timeout);
  if (!client) return;
  jyr_core::http::Request req{"DELETE", trimmed_server(server) + "/api/v1/remote/host"};
  req.headers.push_back({"Authorization", "Bearer " + token, true});
  req.total_timeout = jyr_core::runtime::timings().host_unregister_timeout;
  if (auto resp = client->send(std::move(req))) (void)resp->read_text(64u << 10);
}

}  // namespace

void reconcile(AppHandle& app, const std::shared_ptr<org::OrgState>& org) {
  std::optional<Running> running;
  std::optional<std::pair<std::string, std::string>> registration;
  const jyr_core::runtime::CancelToken stop = org->stop;
  auto stop_host = [&] {
    if (running) running->token.cancel();
    running.reset();
  };
  while (!stop.is_cancelled()) {
    std::shared_ptr<jyr_core::store::Store> store;
    if (auto s = app.state()) store = s->store;
    std::optional<std::string> data_dir;
    if (auto dir = app.host().app_data_dir()) data_dir = dir->string();
    std::optional<std::string> off;
    std::optional<HostSetup> wanted;
    if (!store) {
      off = kOff;
    } else if (auto settings = jyr_core::store::load_settings(*store); !settings) {
      off = settings.error().display();
    } else if (!settings->remote_access.enabled) {
      off = kOff;
    } else if (settings->remote_access.folders.empty()) {
      off = kNoFolders;
    } else if (auto snap = org::session_snapshot(*org); !snap) {
      off = kSignIn;
    } else {
      HostSetup s;
      s.server_url = snap->server_url;
      s.token = snap->token;
      s.name = org::device_name();
      s.machine_id = machine_id(data_dir);
      for (const auto& f : settings->remote_access.folders) s.folders.push_back({f.name, f.path, f.read_only});
      wanted = std::move(s);
    }

    if (wanted) {
      if (!running || !(running->setup == *wanted)) {
        stop_host();
        Running r{*wanted, jyr_core::runtime::CancelToken()};
        registration = std::make_pair(wanted->server_url, wanted->token);
        auto task = jyr_core::runtime::spawn(
            "remote-host", [org, setup = r.setup, token = r.token] { supervise(org, setup, token); });
        app.keep_task(std::move(task));
        running = std::move(r);
      }
    } else {
      stop_host();
      if (registration) {
        if (org::session_snapshot(*org)) unregister(registration->first, registration->second);
        registration.reset();
      }
      set_status(*org, RemoteAccessStatus::off(*off));
    }
    (void)reconcile_wakeup().wait_for(jyr_core::runtime::timings().remote_host_reconcile, stop);
  }
  stop_host();
}

}  // namespace jyr_transfer_lib::remote_host
