/*
 * Keeps scheduled jobs as one serialised text per row and turns them back into records, sorted by
 * name, on request. The functions run their SQL inside one with_conn callback and hand a database
 * failure up as a failed Result. Listing goes on past a record that does not parse but stops at a
 * failed query or column read.
 */
#include "core/store/schedules.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log/log.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/unicode.hpp"

namespace jyr_core::store {

Result<std::vector<ScheduledJob>> list_schedules(const Store& store) {
  return store.with_conn([](Connection& conn) -> Result<std::vector<ScheduledJob>> {
    auto select = conn.prepare("SELECT data FROM schedules");
    if (!select) return fail(select.error());
    std::vector<std::pair<std::string, ScheduledJob>> keyed;
    for (;;) {
      auto has_row = select->step();
      if (!has_row) return fail(has_row.error());
      if (!*has_row) break;
      auto data = select->row().get<std::string>(0);
      if (!data) return fail(data.error());
      auto job = read_scheduled_job(*data);
      if (!job) {
        JYR_WARN("jyr_core::store", "schedules: skipping unreadable job: {}", job.error().text());
        continue;
      }
      // The key is made once per job, not at each comparison, and before the job is moved from.
      // "beta" and "Alpha" get the keys "beta" and "alpha", so "Alpha" is listed first although it
      // keeps its own spelling.
      std::string key = unicode::to_lower(job->name);
      keyed.emplace_back(std::move(key), std::move(*job));
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt), which for UTF-8 is code-point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ScheduledJob> jobs;
    jobs.reserve(keyed.size());
    for (auto& [key, job] : keyed) jobs.push_back(std::move(job));
    return jobs;
  });
}

Result<void> save_schedule(const Store& store, const ScheduledJob& job) {
  return store.with_conn([&](Connection& conn) -> Result<void> {
    const std::string text = write_scheduled_job(job);
    auto changed = conn.execute(
        "INSERT INTO schedules(id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = excluded.data", job.id,
        text);
    if (!changed) return fail(changed.error());
    return {};
  });
}

Result<void> delete_schedule(const Store& store, std::string_view id) {
  return store.with_conn([&](Connection& conn) -> Result<void> {
    // Only a failed statement is an error here; the count, 0 or more, is dropped.
    auto changed = conn.execute("DELETE FROM schedules WHERE id = ?1", std::string(id));
    if (!changed) return fail(changed.error());
    return {};
  });
}

}  // namespace jyr_core::store
