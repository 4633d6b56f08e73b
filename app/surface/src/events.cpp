/*
 * Sends named events with JSON text to the shell's pages and then to native listeners. Emitting
 * works from any thread: events enter one queue under the mutex, and a single posted job drains it
 * on the main thread in the order they were queued. A snapshot additionally passes through the
 * modules' `sync` hooks first. An event that cannot be sent is logged and dropped.
 */
#include "qev/app/surface/events.hpp"

#include "qev/app/surface/app.hpp"
#include "qev/app/surface/module.hpp"
#include "qev/async/lock_order.hpp"
#include "qev/log/log.hpp"

namespace qev::app::surface {

namespace {

void not_delivered(std::string_view name, std::string_view error) {
  QEV_DEBUG(kEventsTarget).text("event", name).text("error", error).msg("event not delivered");
}

}  // namespace

// Letters, digits and `-`, `/`, `:`, `_` are allowed; an empty name is refused.
bool Events::valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void Events::emit_snapshot(const state::AppSnapshot& snapshot) {
  if (auto registry = app_.managed().get<ModuleRegistry>()) {
    // A hook may run under a holder of the Calls lock: it must never take
    // that lock (or an earlier one) in blocking fashion.
    async::RankScope hooks(async::LockRank::Calls, false);
    // The hooks run on the emitting thread before the snapshot is queued, and they run even if it
    // then cannot be written.
    for (const auto& module : registry->modules) module->sync(app_, snapshot);
  }
  // A document that cannot be written is not sent at all.
  auto event = snapshot.to_payload(kSnapshotEvent);
  if (!event) {
    not_delivered(kSnapshotEvent, forms::text(event.error()));
    return;
  }
  send(std::move(event->name), std::move(event->payload));
}

void Events::emit_event(std::string_view name, const nlohmann::json& payload) {
  if (!valid_name(name)) {
    not_delivered(name, "invalid event name");
    return;
  }
  // Invalid UTF-8 in a text is replaced, never a reason to throw.
  send(std::string(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The text is passed on unparsed, so the caller must supply valid JSON.
void Events::emit_event_text(std::string_view name, std::string json_text) {
  if (!valid_name(name)) {
    not_delivered(name, "invalid event name");
    return;
  }
  send(std::string(name), std::move(json_text));
}

void Events::listen(std::string name, std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::move(name), std::move(listener));
}

void Events::send(std::string name, std::string payload) {
  // Without a shell the event is lost, not queued for later.
  Shell* shell = app_.shell();
  if (shell == nullptr) {
    not_delivered(name, "the shell is not running");
    return;
  }
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(name), std::move(payload));
    // Only the event that finds no drain pending posts one; those that follow before it runs join
    // the same batch.
    if (!drain_posted_) drain_posted_ = post = true;
  }
  if (post) shell->post_main([this] { drain(); });
}

void Events::drain() {
  std::deque<std::pair<std::string, std::string>> batch;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners;
  {
    // Queue and listeners are taken under the lock and used after it, so a listener may emit or
    // register others. With the flag cleared in the same step, an event emitted during delivery
    // posts a new drain. A listener added meanwhile first hears the next batch.
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    drain_posted_ = false;
    listeners = listeners_;
  }
  Shell* shell = app_.shell();
  for (const auto& [name, payload] : batch) {
    if (auto delivered = shell->deliver_event(name, payload); !delivered) {
      not_delivered(name, delivered.error());
      continue;  // the native listeners are not told either
    }
    for (const auto& [listened, listener] : listeners)
      if (listened == name) listener(payload);
  }
}

}  // namespace qev::app::surface
