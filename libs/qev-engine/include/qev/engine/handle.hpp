#pragma once
// The application's side of a running session: it sends commands, queues
// remote-control input, and waits for the session task to end. Releasing a
// handle stops the microphone at once and asks the session to leave.
//
// The engine runs one call session: the start with its German start errors, configuration and
// identity context, this handle with its commands and remote-input queue, and the session loop (six
// sources, one wake-up, random start, injected clock) with its end sequence and events. Around the
// loop: the signaling notices and the room-full renewal; local media (camera frames paced to 20 a
// second, and the video switch with its hold, whose end makes every camera sender follow the gate
// again) and local status; presence, which fills the roster and opens and closes peer links through
// a link starter (a peer the server stopped listing is kept for its healthy media for at most 50 s,
// since `webrtcbin` never notices a remote that died silently); remote descriptions and candidates
// with signature, replay and key-pin checks (pins of departed senders released at the cap of 64),
// and envelopes held until their sender is a peer; peer reports; the data-channel intake (rate
// windows, strikes, hostile frames) and the control messages; the tick with its sweeps.
//
// Commands and exchanges: door, contact, reaction and consent commands, the door exchange and door
// presence, reactions, the recording consent round (a participant whose link, Ctl channel or hello
// is still on the way is asked once ready; a request that arrives before its sender is ready is
// held, one per peer, until then or until its answer time is over) and the Ovidra proof exchange.
//
// Feature modules: in-call chat; share (local and viewed shares, screen media, both ends of remote
// control with held input); annotation (pointers and strokes within their limits); files (offers,
// incoming transfers, the pump over the File channel within a 1 MiB window and an 8 MiB/s bucket
// per peer). The share worker takes captured frames through the curtain gate, sends placeholders on
// a 30 Hz heartbeat, paces at the capture's rate into the screen sink, takes a still screen afresh
// once a second, marks and masks our own windows, looks up the curtain's applications' windows
// every 100 ms on a window share, and refuses a display share under Wayland.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/engine/clock.hpp"
#include "qev/engine/command.hpp"
#include "qev/engine/config.hpp"
#include "qev/engine/input_queue.hpp"
#include "qev/signal/queue.hpp"

namespace qev::engine {

// 0 free, 1 a signaling client is being made, 2 leaving.
using ConnectLock = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kConnectFree = 0, kConnectMaking = 1, kConnectLeaving = 2;

class EngineHandle {
 public:
  EngineHandle(std::string participant_id, signal::QueueSender<EngineCommand> commands,
               std::shared_ptr<InputQueue> inbox, std::shared_ptr<LocalMedia> local_media,
               std::shared_ptr<Counters> counters, std::shared_ptr<ConnectLock> connect_lock,
               std::optional<TaskHandle> task);
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&& o) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  const std::string& participant_id() const { return participant_id_; }
  const std::shared_ptr<LocalMedia>& local_media() const { return local_media_; }
  const std::shared_ptr<Counters>& counters() const { return counters_; }
  const std::shared_ptr<InputQueue>& inbox() const { return inbox_; }
  const std::shared_ptr<ConnectLock>& connect_lock() const { return connect_lock_; }

  // Never blocks; dropped without a report once the session has ended.
  void send(EngineCommand command);
  // True when the input was taken (queued, merged or dropped as surplus).
  bool send_input(EngineCommand command);
  // Pauses or resumes the microphone at once, then tells the session.
  void set_customizing(bool customizing);

  // Waits until the session task has ended (however), then releases the handle.
  static boost::asio::awaitable<void> wait_finished(EngineHandle handle);

 private:
  void release();
  void queue(EngineCommand command);

  std::string participant_id_;
  signal::QueueSender<EngineCommand> commands_;
  std::shared_ptr<InputQueue> inbox_;
  std::shared_ptr<LocalMedia> local_media_;
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<ConnectLock> connect_lock_;
  std::optional<TaskHandle> task_;
};

}  // namespace qev::engine
