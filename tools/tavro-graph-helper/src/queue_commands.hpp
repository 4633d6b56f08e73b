#pragma once
// The helper's commands on the action registry and queue.
#include <string>
#include <vector>

namespace tavro_graph_helper {

// claim-all <container> [--no-lock] [--barrier]
int claim_all(const std::string& dir, bool no_lock, bool barrier);
// request <container> <id>:<age seconds>:<form>[:<params>] ...
int request(const std::string& dir, const std::vector<std::string>& specs);
// enqueue <container> <actionId> <id>:<age seconds>:<form>[:<params>] ...: queues
// requests for an action another process registered.
int enqueue(const std::string& dir, const std::string& action_id,
            const std::vector<std::string>& specs);

// Shared with main.cpp.
void say(const std::string& line);
void wait_for_line();

}  // namespace tavro_graph_helper
