#pragma once
// Starting programs by argument vector (never through a shell) for the
// installation and its helpers.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro/support/result.hpp"

namespace qev::updater {

// Starts `argv[0]` with `argv` in a session of its own, so that it outlives
// this process; the child's id, or the system's error text.
tavro::support::Result<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv);

// Runs `argv[0]` in `cwd` (empty: this process's) and waits for it; its exit
// status, 128 + the signal that ended it, or the error text when it could not start.
tavro::support::Result<int, std::string> run_and_wait(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& cwd = {});

// Runs `argv[0]` and collects what it writes to its standard output, at most
// `limit` bytes (more is an error); the text when it ended with status 0.
tavro::support::Result<std::string, std::string> capture_output(
    const std::vector<std::string>& argv, std::size_t limit);

// Waits until the process `pid` (not necessarily a child) has ended, at most
// `limit`; true when it ended (or never existed).
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace qev::updater
