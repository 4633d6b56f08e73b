#pragma once
// The camera list of the settings window outside a call: a worker thread
// "qev-camera-inventory" lists the cameras once a second and publishes only
// changes, as long as its running flag is set and the application is in the
// free start view. During a call the call camera's lists take over.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qev/app/surface/app_state.hpp"
#include "qev/media/camera.hpp"
#include "qev/media/camera_backend.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kCameraInventoryUnavailable = "camera inventory unavailable";

// Same length with the same id and label everywhere, or failures of one kind
// (other failures with one text).
bool same_camera_listing(const media::CameraList& a, const media::CameraList& b);

// Outside the free start view nothing is written and the answer is false; the
// revision rises either way.
bool update_camera_inventory_snapshot(state::AppSnapshot& s, const media::CameraList& listing);

// The flag the starter sets and clears; its lock is held through a whole
// publication so that a stop comes before or after one, never inside.
struct InventoryRunning {
  std::mutex mu;
  bool running = true;
};

bool publish_camera_inventory(state::AppState& app, InventoryRunning& running,
                              const media::CameraList& listing,
                              const std::function<void(const state::AppSnapshot&)>& emit);

// Whether the backend lists at least one camera, or its failure text. Closes
// the backend after the one listing.
tavro::support::Result<bool, std::string> probe_cameras(
    const std::function<std::unique_ptr<media::CameraBackend>()>& make_backend);

class CameraInventory {
 public:
  struct Hooks {
    // Opens the source; none counts as a failed open.
    std::function<std::unique_ptr<media::CameraBackend>()> open;
    // One publication; false ends the worker.
    std::function<bool(const media::CameraList&)> publish;
    // Waits before the next listing; false ends the worker. Unset: one second,
    // cut short by stop().
    std::function<bool()> pause;
  };
  // None when the thread cannot start (then nothing was published).
  static std::unique_ptr<CameraInventory> spawn(Hooks hooks);
  ~CameraInventory();
  CameraInventory(const CameraInventory&) = delete;
  CameraInventory& operator=(const CameraInventory&) = delete;

  void stop();
  // The thread has ended (stopped, failed, or left the free start view).
  bool finished() const;

 private:
  struct Shared;
  explicit CameraInventory(std::shared_ptr<Shared> shared);
  static void run(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace qev::app::devices
