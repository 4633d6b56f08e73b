#pragma once
// The audio device inventory of the settings window: a worker thread
// "qev-audio-inventory" lists the endpoints once and again after every burst
// of change notices, and hands each listing to a pass over the snapshot.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qev/app/devices/audio_selection.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/device.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/media/audio_endpoints.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

inline constexpr char kInventoryTarget[] = "qev_app::surface::engine_bridge::audio_inventory";
inline constexpr std::string_view kInventoryErrorId = "audio:inventory";
inline constexpr std::string_view kInventoryErrorText =
    "Audiogeräte konnten nicht zuverlässig aktualisiert werden. Bitte Einstellungen erneut öffnen.";

// Both choice lists, the system-default row first.
struct AudioListing {
  std::vector<AudioChoice> input;
  std::vector<AudioChoice> output;
};
using ListingResult = tavro::support::Result<AudioListing, core::DeviceError>;

// Inputs first; the first failure of either direction fails the listing.
ListingResult enumerate_audio_endpoints(media::AudioEndpointService& service);
std::vector<std::string> choice_ids(const std::vector<AudioChoice>& choices);

// The free start view: no call joining or running and popovers not held back
// by a paused share.
bool free_start_view(const state::AppSnapshot& snapshot);

// One pass over the devices section and the error board; true when a list was
// replaced, an entry turned unavailable or an error entry came or went.
bool apply_audio_listing(forms::DevicesSnapshot& devices, forms::ErrorBoard& errors,
                         const ListingResult& listing);

// The pass against the application state: false (nothing touched) outside the
// free start view; `emit` gets the new snapshot only when something changed.
bool refresh_audio_inventory(state::AppState& app, const ListingResult& listing,
                             const std::function<void(const state::AppSnapshot&)>& emit);

class AudioInventory {
 public:
  struct Hooks {
    std::function<
        tavro::support::Result<std::shared_ptr<media::AudioEndpointService>, core::DeviceError>()>
        start_service;
    // One pass over the snapshot; false ends the worker.
    std::function<bool(const ListingResult&)> refresh;
    // The ids of both lists after every successful pass.
    std::function<void(std::vector<std::string>, std::vector<std::string>)> fallback;
    std::chrono::milliseconds debounce{100};
  };

  // Starts the worker; when the thread cannot start, logs it, runs one
  // failure pass on the calling thread and answers none.
  static std::unique_ptr<AudioInventory> spawn(Hooks hooks);
  ~AudioInventory();
  AudioInventory(const AudioInventory&) = delete;
  AudioInventory& operator=(const AudioInventory&) = delete;

  // Waits for a pass under way, then no pass of this worker touches anything
  // again; the thread is told to stop and joined.
  void stop();
  bool finished() const;

 private:
  struct Shared;
  explicit AudioInventory(std::shared_ptr<Shared> shared);
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace qev::app::devices
