#pragma once
// The command dispatch: the access check against the command table, then the
// handler by exact name, as a task on the runtime or inline.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/app/commands/call.hpp"
#include "qev/app/commands/table.hpp"

namespace qev::app::commands {

using Handler = std::function<void(Call)>;
// Runs a job as a task on the asynchronous runtime.
using Spawn = std::function<void(std::function<void()>)>;

class Dispatch {
 public:
  explicit Dispatch(Spawn spawn);

  // Binds the handler of a command of the table; false for a name it lacks.
  bool bind(std::string_view name, Handler handler);

  // The command handler of the shell component `plugin`: calls named
  // "plugin:<plugin>|<command>" reach it with the name <command>; it answers
  // false for a command it does not have.
  void bind_plugin(std::string plugin, std::function<bool(Call&)> handler);

  // Hands a call whose access check has passed to its handler; false (the
  // call left unanswered) when the name has no command or no handler yet.
  bool invoke(Call& call);

  // The whole handling of one call from a page: the access check, the
  // dispatch and the "not found" answer. Runs on the main thread.
  void handle(Call call);

 private:
  Spawn spawn_;
  std::array<Handler, 130> handlers_;
  std::vector<std::pair<std::string, std::function<bool(Call&)>>> plugins_;
};

}  // namespace qev::app::commands
