// The connection pool: idle connections per site profile, handed to the next job of the same
// site while they are fresh (under 20 s idle) and the profile's connection key is unchanged.
// Workers take and return them; the scheduler closes those that stayed idle too long.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"

namespace jyr_core::engine {

namespace {

// Counted per profile id after the stale entries have been dropped: with 32 fresh connections
// idle, a 33rd is closed on return instead of kept.
constexpr std::size_t kMaxPooledPerProfile = 32;

std::string_view protocol_variant_name(Protocol p) {
  switch (p) {
    case Protocol::Sftp: return "Sftp";
    case Protocol::Ftp: return "Ftp";
    case Protocol::Ftps: return "Ftps";
    case Protocol::FtpsImplicit: return "FtpsImplicit";
    case Protocol::S3: return "S3";
    case Protocol::Webdavs: return "Webdavs";
    case Protocol::Webdav: return "Webdav";
    case Protocol::Device: return "Device";
  }
  // Reached only when no case matches; the key then reads like one for Sftp.
  return "Sftp";
}

void close_quietly(const std::shared_ptr<fs::FileSystem>& conn) {
  if (conn) (void)conn->close();
}

}  // namespace

// Joins the fields that must agree before a connection is reused, e.g. "Sftp|host|22|user|None".
// An unset passive mode gives a different key from an explicit true or false, so changing any of
// the five parts retires the idle connections.
std::string connection_key(const Profile& p) {
  std::string passive = !p.passive_mode ? "None" : *p.passive_mode ? "Some(true)" : "Some(false)";
  return fmt::format("{}|{}|{}|{}|{}", protocol_variant_name(p.protocol), p.host, p.port, p.username, passive);
}

// An empty key means the profile could not be loaded. Taking then matches nothing, and returning
// closes the connection.
std::string connection_key(const store::Store& store, std::string_view profile_id) {
  auto p = store::get_profile(store, profile_id);
  if (!p) return {};
  return connection_key(*p);
}

std::optional<Engine::Taken> Engine::take_idle_connection(std::string_view profile_id) {
  return take_idle_connection(profile_id, connection_key(*store_, profile_id));
}

// Searches from the back, where the latest return sits, and stops at the first match, leaving
// older entries in place. Entries passed over leave the pool for good, so an empty key drains the
// profile's whole list.
std::optional<Engine::Taken> Engine::take_idle_connection(std::string_view profile_id, std::string key) {
  const auto fresh = runtime::timings().pool_idle;
  const auto now = runtime::clock()->now();
  std::vector<std::shared_ptr<fs::FileSystem>> set_aside;
  std::shared_ptr<fs::FileSystem> found;
  {
    std::lock_guard lk(pool_mu_);
    auto it = pool_.find(profile_id);
    if (it != pool_.end()) {
      auto& list = it->second;
      while (!list.empty()) {
        Pooled p = std::move(list.back());
        list.pop_back();
        // The time is read before the lock, so another thread may have returned a connection with
        // a later time; that one counts as fresh. An age of exactly the limit is already stale.
        const bool is_fresh = now < p.returned_at || now - p.returned_at < fresh;
        if (!key.empty() && p.key == key && is_fresh) {
          found = std::move(p.fs);
          break;
        }
        set_aside.push_back(std::move(p.fs));
      }
    }
  }
  // Closing can wait on the network, so it runs once the lock is released and other workers are
  // not held up.
  for (const auto& c : set_aside) close_quietly(c);
  if (!found) return std::nullopt;
  return Taken{std::move(found), std::move(key)};
}

Result<Engine::Taken> Engine::take_pooled_connection(std::string_view profile_id, const runtime::CancelToken& cancel) {
  if (auto pooled = take_idle_connection(profile_id)) return std::move(*pooled);
  // The key is read before connecting. If the profile is edited meanwhile, the connection carries
  // the old key and is not reused under the new one.
  std::string key = connection_key(*store_, profile_id);
  auto conn = connector_->connect_by_id(profile_id, cancel);
  if (!conn) return fail(conn.error());
  return Taken{std::move(*conn), std::move(key)};
}

void Engine::return_pooled_connection(std::string key, std::string_view profile_id,
                                      std::shared_ptr<fs::FileSystem> conn, bool reuse) {
  if (!conn) return;
  if (reuse && !key.empty() && !shutdown_.is_cancelled()) {
    const auto fresh = runtime::timings().pool_idle;
    const auto now = runtime::clock()->now();
    std::vector<Pooled> stale;  // released after the lock, without close
    {
      std::lock_guard lk(pool_mu_);
      auto& list = pool_[std::string(profile_id)];
      // The stable order keeps the fresh entries oldest first, so the back of the list remains the
      // latest return.
      auto keep = std::stable_partition(list.begin(), list.end(), [&](const Pooled& p) {
        return now < p.returned_at || now - p.returned_at < fresh;
      });
      std::move(keep, list.end(), std::back_inserter(stale));
      list.erase(keep, list.end());
      if (list.size() < kMaxPooledPerProfile) {
        list.push_back(Pooled{std::move(key), now, std::move(conn)});
        return;
      }
    }
  }
  // Reached when reuse is refused, the key is empty, the engine is shutting down or the list is
  // full.
  close_quietly(conn);
}

void Engine::empty_pool() {
  std::vector<std::shared_ptr<fs::FileSystem>> conns;
  {
    std::lock_guard lk(pool_mu_);
    for (auto& [id, list] : pool_)
      for (auto& p : list) conns.push_back(std::move(p.fs));
    pool_.clear();
  }
  // The idle connections are closed in a task of the engine's own, so that wait_workers_ended
  // also waits for them: a close that still runs when the process exits (an SSH disconnect, a
  // TLS shutdown) would use library state that exit handlers have already torn down.
  if (!conns.empty()) {
    // The captured pointer keeps the engine alive until the task ends; lock() gives null instead
    // of throwing when no shared owner is left.
    auto close_all = [conns = std::move(conns), self = weak_from_this().lock()] {
      for (const auto& c : conns) close_quietly(c);
    };
    // When no task can be started, the connections are closed on the calling thread.
    if (!spawn_task("engine-close-pool", close_all)) close_all();
  }
}

// Includes connections that have gone stale but have not been swept yet.
std::size_t Engine::pooled_count(std::string_view profile_id) const {
  std::lock_guard lk(pool_mu_);
  auto it = pool_.find(profile_id);
  return it == pool_.end() ? 0 : it->second.size();
}

void Engine::close_idle_connections() {
  const auto fresh = runtime::timings().pool_idle;
  const auto now = runtime::clock()->now();
  std::vector<std::shared_ptr<fs::FileSystem>> idle;
  {
    std::lock_guard lk(pool_mu_);
    for (auto it = pool_.begin(); it != pool_.end();) {
      auto& list = it->second;
      std::vector<Pooled> keep;
      for (auto& p : list) {
        if (now < p.returned_at || now - p.returned_at < fresh) {
          keep.push_back(std::move(p));
        } else {
          idle.push_back(std::move(p.fs));
        }
      }
      list = std::move(keep);
      // An emptied list is erased with its key, so profiles without idle connections take no room
      // in the map.
      it = list.empty() ? pool_.erase(it) : std::next(it);
    }
  }
  for (const auto& c : idle)
    if (c) (void)c->close();
}

}  // namespace jyr_core::engine
