/*
 * Watches the list of cameras on a thread of its own and reports it when it changes. spawn starts
 * the thread, run opens a backend and then lists, compares, publishes and pauses in a loop, and
 * stop wakes and joins it. Owner and thread share one Shared object, whose mutex guards the stop
 * flag. The publish hook steers the loop as well: when it returns false during polling, the thread
 * ends.
 */
#include "qev/app/devices/camera_inventory.hpp"

#include <atomic>

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <system_error>

#include "qev/app/devices/audio_inventory.hpp"
#include "qev/app/devices/camera_errors.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::app::devices {

namespace {
constexpr char kCameraInventoryTarget[] = "qev_app::surface::engine_bridge::camera_inventory";
}

bool same_camera_listing(const media::CameraList& a, const media::CameraList& b) {
  return a == b;  // CameraDevice and CameraError compare exactly the fields that count
}

bool update_camera_inventory_snapshot(state::AppSnapshot& s, const media::CameraList& listing) {
  if (!free_start_view(s)) return false;
  apply_camera_list(s, listing);
  return true;
}

// The lock on running.mu spans the check, the update and the emit, so code that clears the running
// flag under the same mutex knows that no publish is still under way afterwards. False means
// either that the inventory is not running or that the snapshot is not in the free start view.
bool publish_camera_inventory(state::AppState& app, InventoryRunning& running,
                              const media::CameraList& listing,
                              const std::function<void(const state::AppSnapshot&)>& emit) {
  std::lock_guard lock(running.mu);
  if (!running.running) return false;
  bool applied = false;
  auto copy = app.update(
      [&](state::AppSnapshot& s) { applied = update_camera_inventory_snapshot(s, listing); });
  if (applied && emit) emit(copy);
  return applied;
}

// A value of false is a working camera service without cameras; an error means that the service
// could not be opened or listed. The backend is released before the result is examined.
tavro::support::Result<bool, std::string> probe_cameras(
    const std::function<std::unique_ptr<media::CameraBackend>()>& make_backend) {
  auto backend = make_backend ? make_backend() : nullptr;
  if (!backend) return tavro::support::err(std::string(media::kCameraServiceUnavailable));
  auto listed = backend->list_cameras();
  backend.reset();
  if (!listed) return tavro::support::err(media::text(listed.error()));
  return !listed->empty();
}

struct CameraInventory::Shared {
  Hooks hooks;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<bool> finished{false};

  // Returns true to go on polling and false to end. Without a hook it waits up to one second on
  // the condition variable; a stop set before or during the wait ends it at once, because wait_for
  // returns the value of the predicate.
  bool pause() {
    if (hooks.pause) return hooks.pause();
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopped; });
  }
  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

namespace {
media::CameraList inventory_failure() {
  return media::CameraError{media::CameraErrorKind::Other,
                            std::string(kCameraInventoryUnavailable)};
}
}  // namespace

// hooks.publish is called without a check and must be set, whereas open may be empty and then
// counts as a failed open.
void CameraInventory::run(const std::shared_ptr<Shared>& shared) {
  auto& hooks = shared->hooks;
  std::unique_ptr<media::CameraBackend> source;
  try {
    if (hooks.open) source = hooks.open();
  } catch (const std::exception& e) {
    QEV_WARN(kCameraInventoryTarget).text("error", e.what()).msg("camera inventory open failed");
  }
  if (!source) {
    hooks.publish(inventory_failure());
    return;
  }
  std::optional<media::CameraList> last;
  while (!shared->is_stopped()) {
    // Starts out as the failure so that an exception from the listing still has something to
    // publish. After an exception the loop ends below, while an ordinary error result is published
    // and polled again.
    media::CameraList listing = inventory_failure();
    bool listed = false;
    try {
      auto r = source->list_cameras();
      listing = r ? media::CameraList{std::move(*r)} : media::CameraList{r.error()};
      listed = true;
    } catch (const std::exception& e) {
      QEV_WARN(kCameraInventoryTarget).text("error", e.what()).msg("camera listing failed");
    }
    if (!last || !same_camera_listing(*last, listing)) {
      if (!hooks.publish(listing)) return;
      // Remembered only after a successful publish; an unchanged listing is thereby reported once.
      last = std::move(listing);
    }
    if (!listed) return;
    if (!shared->pause()) return;
  }
}

std::unique_ptr<CameraInventory> CameraInventory::spawn(Hooks hooks) {
  auto shared = std::make_shared<Shared>();
  shared->hooks = std::move(hooks);
  std::unique_ptr<CameraInventory> inventory(new CameraInventory(shared));
  try {
    inventory->thread_ = std::thread([shared] {
      tavro::support::name_this_thread("qev-camera-inv");
      run(shared);
      shared->finished = true;
    });
  } catch (const std::system_error& e) {
    QEV_WARN(kCameraInventoryTarget)
        .text("error", e.what())
        .msg("could not start camera inventory thread");
    return nullptr;
  }
  return inventory;
}

CameraInventory::CameraInventory(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

bool CameraInventory::finished() const {
  return shared_->finished.load();
}

CameraInventory::~CameraInventory() {
  stop();
}

// The flag is set under the mutex so that the wake-up cannot fall between the thread's check and
// its wait. A custom pause hook is not woken by the notify, so the join lasts until that hook
// returns. Must not be called from the inventory thread, which cannot join itself. A second call
// finds nothing left to join.
void CameraInventory::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qev::app::devices
