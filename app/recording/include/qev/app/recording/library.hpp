#pragma once
// The recordings library: the one value of the application that knows where
// meeting recordings are kept and whether Gofa can take them. At start it is
// installed as managed state, follows the suite container's change bus,
// keeps the snapshot's `recordingAvailable`, gives every session folder left
// from an earlier run a processing task (so an unfinished recording is
// completed) and starts the sweep. `processLock` lets one session folder at
// a time move forward.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/call_parts.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/async/mutex.hpp"
#include "qev/async/waker.hpp"
#include "tavro/graph/change_bus.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::recording {

inline constexpr std::string_view kUnknownRecording = "Unbekannte Aufnahme.";
inline constexpr std::chrono::seconds kSweepPeriod{30};

// A saved contact as delivery sees it.
struct DeliveryContact {
  std::string id;  // the conversation key of its chat
  std::optional<std::string> identity;
};
using Offered = tavro::support::Result<void, std::string>;

// What delivery needs of the contacts and the contact chat.
struct DeliveryPorts {
  // The saved contacts; none when they cannot be loaded.
  std::function<std::optional<std::vector<DeliveryContact>>(surface::App&)> contacts;
  // The chat sent this very file in the conversation: its transfer finished.
  std::function<boost::asio::awaitable<bool>(surface::App&, std::string key, std::string path)>
      file_sent;
  // Queues an offer of the file in the conversation.
  std::function<boost::asio::awaitable<Offered>(surface::App&, std::string key, std::string path)>
      offer_file;
};
// No contacts and no chat: nothing is ever delivered.
DeliveryPorts no_delivery();
// The saved contacts of the secret store and the contact chat's file queue.
DeliveryPorts contact_chat_delivery();

struct LibraryOptions {
  // The suite container; none when it cannot be resolved.
  std::optional<std::filesystem::path> container;
  // Gofa in that container accepts meetings.
  std::function<bool(const std::filesystem::path&)> gofa_probe;
  DeliveryPorts delivery = no_delivery();
  std::chrono::nanoseconds sweep_period = kSweepPeriod;
  // The hand-off task's wait for running screen recordings.
  std::chrono::nanoseconds screen_recording_wait = std::chrono::seconds(300);
};

class RecordingLibrary final : public calls::RecordingCaptures {
 public:
  RecordingLibrary(boost::asio::any_io_executor executor, std::filesystem::path root,
                   LibraryOptions options);

  const std::filesystem::path& root() const { return root_; }
  const std::optional<std::filesystem::path>& container() const { return options_.container; }
  const LibraryOptions& options() const { return options_; }
  async::AsyncMutex& process_lock() { return process_lock_; }
  const std::shared_ptr<async::Waker>& wake() const { return wake_; }

  // Ended recordings whose session is still being captured (`inCapture`).
  void capture_started();
  void capture_ended();
  std::size_t in_capture() const override;
  void watch_captures(std::weak_ptr<async::WakerBell> bell) override;

  // Recordings whose session folder has a writer of its own (from the start
  // of the recording until its session is captured): nothing else touches
  // their folder meanwhile.
  void hold(const std::string& id);
  void release(const std::string& id);
  bool held(const std::string& id) const;
  // Waits until `id` is no longer held.
  boost::asio::awaitable<void> until_released(std::string id);

  // Subscribes to the container's change bus (nothing without a container);
  // every change wakes the sweep.
  void watch_container();
  // The sweep and the subscription stop (the application's teardown).
  void stop();
  bool stopping() const;

 private:
  std::filesystem::path root_;
  LibraryOptions options_;
  async::AsyncMutex process_lock_;
  std::shared_ptr<async::Waker> wake_;
  void captures_changed_locked();
  mutable std::mutex mu_;
  std::size_t in_capture_ = 0;
  std::vector<std::weak_ptr<async::WakerBell>> capture_watchers_;
  std::set<std::string> held_;
  bool stopping_ = false;
  std::mutex subscription_mu_;
  std::optional<tavro::graph::ChangeSubscription> subscription_;
};

// Gofa registered in the container with a version of 0.15.0 or later.
bool gofa_accepts_meetings(const std::filesystem::path& container);
// The session folders (folders with a plain `session.json`), sorted by path.
std::vector<std::filesystem::path> list_recording_sessions(const std::filesystem::path& root);

// Sets the library up at start: `data_folder`/recordings, the container's
// change bus, `recordingAvailable`, one processing task per session folder
// left from before, and the sweep.
std::shared_ptr<RecordingLibrary> install_recording_library(
    surface::App& app, const std::filesystem::path& data_folder, LibraryOptions options);
// The container (TAVRO_CONTAINER_DIR or the default), the real probe and
// delivery through the contact chat.
LibraryOptions system_library_options();

// Recomputes the snapshot's `recordingAvailable` (emitted when it changed).
bool refresh_recording_available(surface::App& app);
// `retry_meeting_recording`: the recording's processing runs again.
tavro::support::Result<void, std::string> retry_session(surface::App& app, std::string_view id);
// Runs `advance_recording` for the folder as a task of its own.
void spawn_session_task(surface::App& app, std::filesystem::path folder);

}  // namespace qev::app::recording
