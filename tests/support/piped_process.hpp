#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jyr_test {

// A started program whose standard output comes through a pipe.
struct Process {
  pid_t pid = -1;
  int out = -1;
};

// Starts a program (looked up on PATH) with this process's environment, minus the variables
// whose names begin with one of `drop`, plus `extra`. A program that cannot start is a test
// failure and gives pid -1.
Process start_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {},
                      const std::vector<std::string>& drop = {});

// Reads the output to its end and waits: the exit status (-1 when killed by a signal) and the output.
std::pair<int, std::string> finish_process(Process p);

// The JSON a finished command-line call printed (`finished` as finish_process gives it). A test
// failure naming `what`, with the output, when it exited with another status than 0 or printed no
// JSON (null then).
nlohmann::ordered_json json_reply(const std::pair<int, std::string>& finished, const std::string& what);

}  // namespace jyr_test
