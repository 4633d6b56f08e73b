#pragma once
// The application's side of a running session: it sends commands, queues
// remote-control input, and waits for the session task to end. Releasing a
// handle stops the microphone at once and asks the session to leave.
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
