#include "core/records/schedule.hpp"

#include <nlohmann/json.hpp>

#include "core/records/schedule_json.hpp"

namespace jyr_core {

namespace {
template <class T>
std::string_view text_of(T value) {
  return json::Describe<T>::names[static_cast<std::size_t>(value)];
}
}  // namespace

std::string_view sync_mode_text(SyncMode mode) { return text_of(mode); }
std::string_view compare_by_text(CompareBy by) { return text_of(by); }
std::string_view timetable_every_text(const Timetable& timetable) {
  return json::Describe<Timetable>::names[timetable.index()];
}

Json to_json_value(const ScheduledJob& job) { return json::write(job); }
std::string write_scheduled_job(const ScheduledJob& job) { return json::write_text(job); }

Result<ScheduledJob> read_scheduled_job(std::string_view text) { return json::read<ScheduledJob>(text); }
Result<ScheduledJob> read_scheduled_job_value(const Json& value) { return json::read_value<ScheduledJob>(value); }
Result<Endpoint> read_endpoint(const Json& value) { return json::read_value<Endpoint>(value); }
Result<CompareOptions> read_compare_options(const Json& value) { return json::read_value<CompareOptions>(value); }
Result<SyncMode> read_sync_mode(const Json& value) { return json::read_value<SyncMode>(value); }
Result<Timetable> read_timetable(const Json& value) { return json::read_value<Timetable>(value); }

}  // namespace jyr_core
