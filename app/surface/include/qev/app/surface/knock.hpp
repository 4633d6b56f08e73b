#pragma once
// The knock window: a small pop-up that rings, outside a call, for a knock on
// the user's door, or shows a glimpse of a contact's message. The module
// decides for which item the window exists; its page shows the item and calls
// `knock_ready`, which places the window at the top right of the monitor
// under the pointer and shows it without taking the focus. All window work
// runs on the main thread, which keeps the openings and closings in order.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kKnockLabel = "knock";
inline constexpr std::string_view kKnockErrorId = "knock-window";

inline constexpr std::string_view kKnockNotReady = "Die Klopfansicht ist noch nicht bereit.";
inline constexpr std::string_view kKnockBadId = "Die Klopfkennung ist ungültig.";
inline constexpr std::string_view kKnockOpenFailed =
    "Die Klopfansicht konnte nicht geöffnet werden.";
inline constexpr std::string_view kKnockMissing = "Die Klopfansicht fehlt.";
inline constexpr std::string_view kKnockCloseFailed =
    "Die Klopfansicht konnte nicht geschlossen werden.";
inline constexpr std::string_view kKnockCloseSlow = "Der Abbau der Klopfansicht dauert zu lange.";
inline constexpr std::string_view kKnockHideFailed =
    "Die Klopfansicht konnte nicht verborgen werden.";
inline constexpr std::string_view kKnockPlaceFailed =
    "Die Klopfansicht konnte nicht positioniert werden.";
inline constexpr std::string_view kKnockPageSilent =
    "Die Klopfansicht hat sich nicht rechtzeitig gemeldet.";
inline constexpr std::string_view kKnockShowFailed =
    "Die Klopfansicht konnte nicht angezeigt werden.";
inline constexpr std::string_view kPointerMissing = "Die Bildschirmposition fehlt.";
inline constexpr std::string_view kMonitorMissing = "Der Bildschirm fehlt.";
inline constexpr std::string_view kKnockPlayerMissing =
    "Der native Klopfton ist auf dieser Plattform noch nicht verfügbar.";

// The id of what the knock window is to show: the ringing knock (only in the
// free start view, door open, no do-not-disturb) or else a glimpse.
std::optional<std::string> knock_view_state(const state::AppSnapshot& s);
bool is_knock_view_subject(const state::AppSnapshot& s, std::string_view id);

// The knock window's size in logical pixels (its page fits it).
inline constexpr int kKnockWidth = 316;
inline constexpr int kKnockHeight = 56;

// Where the knock window goes on a monitor (the origin and width of its work
// area in physical pixels, its scale factor): its left edge 336 logical pixels
// left of the right edge, its top 20 logical pixels below the top;
// physical pixels, each clamped to the 32-bit range (not a number gives 0).
struct KnockMonitor {
  double x = 0, y = 0, width = 0, scale = 1;
};
std::pair<std::int32_t, std::int32_t> knock_window_position(const KnockMonitor& m);

namespace knock {

// A UUID in one of its usual text forms: hyphenated, 32 digits, in braces or as a URN.
bool is_uuid(std::string_view text);
// The page of the window for an item, and the item an address was opened for.
std::string page_for(std::string_view id);
std::optional<std::string> id_in_address(std::string_view address);

// The knock sound: four double knocks 1.2 s apart, once per item, for a
// ringing knock and, on the knocking side, while the user waits at a door.
inline constexpr std::array<int, 8> kBeatsMs = {560, 720, 1760, 1920, 2960, 3120, 4160, 4320};
// The waits (from the sound task's start) of the beats still to come for an
// item that began `elapsed` ago.
std::vector<std::chrono::milliseconds> beat_waits(std::chrono::nanoseconds elapsed);
// A beat plays when it wakes at most 120 ms late.
bool beat_on_time(std::chrono::nanoseconds lateness);

enum class SoundKind : std::uint8_t { Knock, Waiting };
// One running pattern; its task stops at the next beat once `alive` is off
// or the sound is no longer current.
struct KnockSound {
  KnockSound(std::string id_, SoundKind kind_) : id(std::move(id_)), kind(kind_) {}
  ~KnockSound() { alive->store(false); }
  std::string id;
  SoundKind kind;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};
bool is_current(const KnockSound& sound, const state::AppSnapshot& s);
// The own participant id while the user waits at somebody's door.
std::optional<std::string> waiting_id(const state::AppSnapshot& s);
// Starts the pattern's task; the item began `elapsed` ago.
void start_sound(App& app, const std::shared_ptr<KnockSound>& sound,
                 std::chrono::nanoseconds elapsed);

// The item the window was opened for; `shown` once `knock_ready` showed it,
// `silent` once its page let the report limit pass without it.
struct Item {
  std::string id;
  bool shown = false;
  bool silent = false;
  bool operator==(const Item&) const = default;
};

// The module's managed state: changed on the main thread only, read anywhere.
class State {
 public:
  std::optional<Item> window() const {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void set_window(std::optional<Item> item) {
    std::lock_guard lock(mutex_);
    window_ = std::move(item);
  }
  // The sounds: main thread only.
  std::shared_ptr<KnockSound> waiting;
  std::shared_ptr<KnockSound> ringing;

  // The window shows `id` and its page reported ready for it.
  bool shows_ready(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return window_ && window_->id == id && window_->shown;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Item> window_;
};

// Main thread. Brings the window in line with the newest snapshot.
VoidResult sync_window(App& app);
// Destroys the window when it was opened for `id` (the quit uses it too).
VoidResult close_window(App& app, std::string_view id);
// `knock_ready`: places and shows the window for `id` when it still rings.
VoidResult ready(App& app, std::string_view id);
// The snapshot's "knock-window" entry: the text, or none for success.
void set_window_error(App& app, const std::optional<std::string>& text);

}  // namespace knock

class KnockModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "knock"; }
  void register_state(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;
};

// `knock_ready`.
void bind_knock_commands(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface
