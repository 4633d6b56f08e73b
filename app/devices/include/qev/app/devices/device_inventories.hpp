#pragma once
// The device inventories of the settings window: the audio inventory and the
// camera inventory run while the window is open, the application is in the
// free start view and no quit was confirmed. The settings window calls
// `open_device_inventories` when it opens, `start_device_inventories` when it
// gains focus and on every snapshot emission (a call starting stops both, its
// end starts them again), `stop_device_inventories` when it is destroyed, and
// `quit_device_inventories` once the user confirmed quitting.
#include <atomic>
#include <memory>
#include <mutex>

#include "qev/app/devices/audio_inventory.hpp"
#include "qev/app/devices/camera_inventory.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/media/camera_control.hpp"

namespace qev::app::devices {

// Managed by `bind_device_commands`. The camera slot's lock is taken before
// the audio slot's.
class DeviceInventories {
 public:
  explicit DeviceInventories(media::CameraBackendFactory cameras) : cameras_(std::move(cameras)) {}
  // Stops both: no inventory thread outlives the application it touches.
  ~DeviceInventories();
  DeviceInventories(const DeviceInventories&) = delete;
  DeviceInventories& operator=(const DeviceInventories&) = delete;

  std::atomic<bool> open{false};
  std::atomic<bool> quitting{false};

  bool camera_running();
  bool audio_running();

 private:
  friend void start_device_inventories(surface::App& app);
  friend void stop_device_inventories(surface::App& app);

  media::CameraBackendFactory cameras_;
  std::mutex camera_mu_;
  std::shared_ptr<InventoryRunning> camera_flag_;
  std::unique_ptr<CameraInventory> camera_;
  std::mutex audio_mu_;
  std::unique_ptr<AudioInventory> audio_;
};

// Starts or stops both inventories as the window and the snapshot ask; does
// nothing without the managed state, or on an inventory's own thread (its
// emissions come back here through the window's sync hook).
void start_device_inventories(surface::App& app);
// Clears `open` and stops both inventories (their threads are joined).
void stop_device_inventories(surface::App& app);
// `open` := true, then start.
void open_device_inventories(surface::App& app);
// `quitting` := true, then stop; nothing starts after that.
void quit_device_inventories(surface::App& app);

}  // namespace qev::app::devices
