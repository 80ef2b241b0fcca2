#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records/schedule.hpp"

namespace jyr_core::store {

class Store;

// Every readable scheduled job, sorted stably by the full Unicode lower-case form of its name
// (compared as UTF-8 bytes); rows of equal keys keep the table's row order. A row whose text does
// not read as a job is logged and left out; a row whose data is not text fails the listing.
Result<std::vector<ScheduledJob>> list_schedules(const Store& store);

// Inserts the job, or replaces the stored text of the job with the same id (keeping its row).
// The job is stored as given: no id or time is filled in and nothing is checked.
Result<void> save_schedule(const Store& store, const ScheduledJob& job);

// Deletes the job with that id ("DELETE FROM schedules WHERE id = ?1"); an id that names no job
// is no error.
Result<void> delete_schedule(const Store& store, std::string_view id);

}  // namespace jyr_core::store
