/*
 * Gives the caller a movable handle on a running session. Ordinary commands go into a queue, while
 * remote input takes a separate bounded inbox that can merge or refuse it. Commands that start,
 * end or leave a share also clean that inbox before they are queued, so old input does not outlive
 * them. Destroying or overwriting the handle leaves the session, and an empty commands_ marks a
 * handle that no longer has one.
 */
#include "qev/engine/handle.hpp"

namespace qev::engine {

EngineHandle::EngineHandle(std::string participant_id, signal::QueueSender<EngineCommand> commands,
                           std::shared_ptr<InputQueue> inbox, std::shared_ptr<LocalMedia> local_media,
                           std::shared_ptr<Counters> counters, std::shared_ptr<ConnectLock> connect_lock,
                           std::optional<TaskHandle> task)
    : participant_id_(std::move(participant_id)), commands_(std::move(commands)), inbox_(std::move(inbox)),
      local_media_(std::move(local_media)), counters_(std::move(counters)),
      connect_lock_(std::move(connect_lock)), task_(std::move(task)) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& o) noexcept {
  // Assigning a handle to itself must not release its session.
  if (this != &o) {
    // The old session is left while its own queue is still in place.
    release();
    participant_id_ = std::move(o.participant_id_);
    commands_ = std::move(o.commands_);
    inbox_ = std::move(o.inbox_);
    local_media_ = std::move(o.local_media_);
    counters_ = std::move(o.counters_);
    connect_lock_ = std::move(o.connect_lock_);
    task_ = std::move(o.task_);
  }
  return *this;
}

EngineHandle::~EngineHandle() { release(); }

void EngineHandle::release() {
  if (!commands_) return;  // moved from
  if (local_media_) local_media_->stop();
  // Goes through send, which needs the queue, the inbox and the connect lock, so the members are
  // reset only afterwards.
  send(cmd::Leave{});
  commands_.reset();
  inbox_.reset();
  local_media_.reset();
  counters_.reset();
  connect_lock_.reset();
  task_.reset();
}

void EngineHandle::queue(EngineCommand command) { static_cast<void>(commands_.push(std::move(command))); }

void EngineHandle::send(EngineCommand command) {
  if (!commands_) return;
  if (std::holds_alternative<cmd::Leave>(command)) {
    inbox_->reset();
    connect_lock_->store(kConnectLeaving);
  } else if (auto* share = std::get_if<cmd::Share>(&command)) {
    const auto& sc = share->command;
    if (std::holds_alternative<share::RemoteInput>(sc)) {
      // Input never enters the command queue from here, and a refusal is dropped; callers who need
      // the answer use send_input.
      static_cast<void>(send_input(std::move(command)));
      return;
    }
    if (std::holds_alternative<share::Begin>(sc) || std::holds_alternative<share::Stop>(sc) ||
        std::holds_alternative<share::Abort>(sc) || std::holds_alternative<share::GrantControl>(sc)) {
      inbox_->reset();
    } else if (auto* revoke = std::get_if<share::RevokeControl>(&sc)) {
      // Only this share's waiting input goes, and later input for it is refused.
      inbox_->revoke({revoke->sharer, revoke->generation, revoke->token});
    }
  }
  queue(std::move(command));
}

bool EngineHandle::send_input(EngineCommand command) {
  if (!commands_ || commands_.receiver_gone()) return false;
  auto* share = std::get_if<cmd::Share>(&command);
  auto* input = share ? std::get_if<share::RemoteInput>(&share->command) : nullptr;
  if (!input) return false;
  // Copied out before the input is moved into the inbox, as a Revoke answer needs it.
  share::RevokeControl revoke{input->sharer, input->generation, input->token};
  switch (inbox_->offer(std::move(*input))) {
    case InputQueue::Offer::Taken: return true;
    case InputQueue::Offer::Refused: return false;
    case InputQueue::Offer::Revoke:
      // The session tells the sharer that the control ended.
      queue(cmd::Share{std::move(revoke)});
      return false;
  }
  return false;
}

void EngineHandle::set_customizing(bool customizing) {
  if (!commands_) return;
  local_media_->set_customizing(customizing);
  send(cmd::SetCustomizing{customizing});
}

// The handle is taken by value and lives in the coroutine's frame, so its destructor queues Leave
// only when that frame is destroyed. Without a task this finishes at once.
boost::asio::awaitable<void> EngineHandle::wait_finished(EngineHandle handle) {
  if (handle.task_) {
    TaskHandle task = std::move(*handle.task_);
    handle.task_.reset();
    co_await task.wait();
  }
}

}  // namespace qev::engine
