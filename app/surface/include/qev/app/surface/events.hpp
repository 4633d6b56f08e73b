#pragma once
// Events to the windows: the snapshot after every change of state and the
// side events. Emitting works from any thread; the events reach the pages on
// the main thread in the order they were emitted.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/app/surface/snapshot.hpp"

namespace qev::app::surface {

class App;

inline constexpr std::string_view kSnapshotEvent = "qev://snapshot";
inline constexpr std::string_view kEventsTarget = "qev_app::events";

class Events {
 public:
  explicit Events(App& app) : app_(app) {}

  // Every registered module's sync sees `snapshot` first (in registry order,
  // on this thread); then its document goes to every window.
  void emit_snapshot(const state::AppSnapshot& snapshot);
  // The payload is written once, here, whatever the number of windows.
  void emit_event(std::string_view name, const nlohmann::json& payload);
  // A payload already written as JSON text (one that keeps its key order).
  void emit_event_text(std::string_view name, std::string json_text);

  // A native listener of one event name; runs on the main thread after the pages got the event.
  void listen(std::string name, std::function<void(const std::string& payload)> listener);

  // Letters, digits and "-", "/", ":", "_"; not empty.
  static bool valid_name(std::string_view name);

 private:
  void send(std::string name, std::string payload);
  void drain();

  App& app_;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool drain_posted_ = false;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
};

}  // namespace qev::app::surface
