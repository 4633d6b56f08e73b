/*
 * Routes a call by name to a component's handler or to a slot that shares its index with the
 * command table. Handlers are bound first; handle then checks access, and invoke runs the handler
 * at once or through the spawner. A false from invoke leaves the call with its owner, who can
 * still answer it.
 */
#include "qev/app/commands/dispatch.hpp"

#include <memory>

namespace qev::app::commands {

Dispatch::Dispatch(Spawn spawn) : spawn_(std::move(spawn)) {
  static_assert(std::tuple_size_v<decltype(handlers_)> == 130);
}

bool Dispatch::bind(std::string_view name, Handler handler) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  // The spec's offset in the sorted table is the slot, so both arrays need the same size and
  // order. Binding a name again replaces its handler.
  handlers_[static_cast<std::size_t>(spec - command_specs().data())] = std::move(handler);
  return true;
}

void Dispatch::bind_plugin(std::string plugin, std::function<bool(Call&)> handler) {
  // The closing bar keeps "updater" from also matching a component named "updater2".
  plugins_.emplace_back("plugin:" + plugin + "|", std::move(handler));
}

bool Dispatch::invoke(Call& call) {
  for (const auto& [prefix, plugin] : plugins_) {
    if (!call.name.starts_with(prefix)) continue;
    const std::string full = call.name;
    call.name.erase(0, prefix.size());
    if (plugin(call)) return true;
    // The full name is put back so that the not-found answer quotes what the page sent. The
    // component's handler must leave the call intact when it returns false.
    call.name = full;
    return false;
  }
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  const Handler& handler = handlers_[static_cast<std::size_t>(spec - command_specs().data())];
  if (!handler) return false;
  if (spec->kind == Kind::Inline) {
    handler(std::move(call));
    return true;
  }
  // std::function wants a copyable job; the call itself is moved, never copied.
  auto moved = std::make_shared<Call>(std::move(call));
  // The job owns a copy of the handler, so binding the name again does not affect work already
  // queued. It may run only once, since it moves the call out.
  spawn_([handler, moved] { handler(std::move(*moved)); });
  return true;
}

void Dispatch::handle(Call call) {
  // Unknown names are refused here too, so "not found" is left for granted names that nothing
  // handles.
  if (!acl_allows(call.name, call.window)) {
    call.reply.fail(acl_refusal(call.name));
    return;
  }
  if (!invoke(call)) call.reply.fail(not_found(call.name));
}

}  // namespace qev::app::commands
