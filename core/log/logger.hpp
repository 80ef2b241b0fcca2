#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/filter.hpp"
#include "core/log/log.hpp"

// The process-wide logger behind enabled() and emit(): one filter and a list of sinks.
namespace jyr_core::log {

// One record as the sinks see it. The message is already composed and masked.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A destination of records. write() is called on whatever thread logs, possibly on several at
// once, and must not throw (an exception is caught and the record is lost for that sink).
// A record that a sink logs from inside write() is dropped, so a sink cannot feed itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

struct Installation {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Replaces the process-wide logger and returns the one it replaced (null for the default, which
// lets info and above through to a plain console sink on the standard error stream). Records are
// checked against the filter and the target rule first; a rejected record reaches no sink.
std::shared_ptr<const Installation> install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Puts back a logger that install() returned (null: the default).
void restore(std::shared_ptr<const Installation> previous);

// The text of a record: the message, then " name=value" for each field in order; a field named
// "message" replaces everything collected before it.
std::string compose_message(std::string message, const std::vector<Field>& fields);

}  // namespace jyr_core::log
