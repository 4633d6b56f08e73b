#pragma once
// The share window: the large window in which a participant watches a share.
// It opens by itself, without the focus, when a new share is viewed, in front
// when the user asks for it, hides instead of closing, and goes with the call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qev/app/surface/module.hpp"

namespace qev::app::surface::share_window {

inline constexpr std::string_view kLabel = "share";
inline constexpr std::string_view kNothingShared = "Es wird gerade kein Bildschirm geteilt.";
inline constexpr std::string_view kPauseFirst =
    "Pausiere zuerst die Freigabe, um dieses Fenster zu öffnen.";
inline constexpr std::string_view kOpenFailed = "Das Freigabefenster konnte nicht geöffnet werden.";
inline constexpr std::string_view kShowFailed =
    "Das Freigabefenster konnte nicht angezeigt werden.";

// The share being viewed: its sharer and share id.
class Viewer {
 public:
  using Value = std::optional<std::pair<std::string, std::optional<std::uint32_t>>>;
  // True when the value changed.
  bool set(Value value) {
    std::lock_guard lock(mu_);
    const bool changed = value != value_;
    value_ = std::move(value);
    return changed;
  }
  Value get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  Value value_;
};

WindowSpec window_spec();
// Shows the window (building it first); quiet: without the focus.
VoidResult open(App& app, bool quiet);
// Keeps the window in step with a snapshot.
VoidResult sync(App& app, const state::AppSnapshot& snapshot);
std::shared_ptr<SurfaceModule> make_module();

}  // namespace qev::app::surface::share_window
