// The session's half of a link: posting commands, control input and file
// frames, and starting the worker.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "peer_link.hpp"

namespace qev::session {

namespace asio = boost::asio;
using impl::LinkShared;

// Returns the reserved bytes of a frame whose command was dropped without being carried out. A
// settled or moved-from permit has no budget and does nothing.
FileSendPermit::~FileSendPermit() {
  if (!budget_) return;
  std::lock_guard lock(budget_->mu);
  settle_locked();
}

FileSendPermit& FileSendPermit::operator=(FileSendPermit&& other) noexcept {
  if (this != &other) {
    // The permit's own reservation is given back before it takes over the other one, or those
    // bytes would count as in flight for good.
    if (budget_) {
      std::lock_guard lock(budget_->mu);
      settle_locked();
    }
    budget_ = std::move(other.budget_);
    length_ = other.length_;
  }
  return *this;
}

void FileSendPermit::settle_locked() {
  if (!budget_) return;
  // Clamped at zero, as an unsigned wrap would make the window look full.
  budget_->in_flight = budget_->in_flight > length_ ? budget_->in_flight - length_ : 0;
  budget_.reset();
}

PeerLinkHandle::~PeerLinkHandle() { shared_->close_sender(); }

bool PeerLinkHandle::closed() const { return shared_->closed->load(); }

std::shared_ptr<rtc::RtcPeer> PeerLinkHandle::peer() const { return shared_->current_peer(); }

// Queues a command for the worker, but applies what cannot wait for it on the calling thread
// first: blocking revoked input, revoking the audio epoch and marking the link closed.
void PeerLinkHandle::post(PeerCommand command) {
  if (auto* revoke = std::get_if<PeerCommand::RevokeControl>(&command.value)) {
    std::lock_guard lock(shared_->outbox.mu);
    // Input still waiting in the outbox is removed now, and further input of this stream is
    // refused before the worker sees the command.
    shared_->outbox.block_locked(InputStream{revoke->generation, revoke->share_id});
  } else if (auto* data = std::get_if<PeerCommand::SendData>(&command.value);
             data && data->kind == rtc::ChannelKind::File) {
    // Through this path a frame that does not fit the window is dropped. Callers that want it back
    // use send_file_frame() directly.
    static_cast<void>(send_file_frame(std::move(data->data)));
    return;
  } else if (std::holds_alternative<PeerCommand::Close>(command.value)) {
    {
      std::shared_lock lock(shared_->epoch_mu);
      if (shared_->epoch) shared_->epoch->revoke();
    }
    shared_->closed->store(true);
    std::lock_guard lock(shared_->outbox.mu);
    static_cast<void>(shared_->outbox.drain_locked());
  }
  static_cast<void>(shared_->push(std::move(command)));
}

// False means that the worker is gone or the stream is blocked. True does not promise delivery,
// because a full outbox skips droppable kinds.
bool PeerLinkHandle::queue_control_input(Bytes frame, std::uint64_t generation, std::uint32_t share_id,
                                         std::uint8_t kind) {
  {
    std::lock_guard lock(shared_->commands_mu);
    if (shared_->receiver_gone) return false;
  }
  {
    std::lock_guard lock(shared_->outbox.mu);
    if (!shared_->outbox.offer_locked(ControlInputItem{std::move(frame), share_id, generation, kind})) return false;
  }
  // Set before the notify, so that the woken worker finds it.
  shared_->outbox_wake.store(true);
  shared_->waker->notify();
  return true;
}

// Accepts a frame by returning nullopt, or hands it back if the window is full, the buffer cannot
// be read or the queue is closed. Buffered, in-flight and new bytes count together: with a window
// of 100, 60 buffered and 30 in flight, a frame of 10 is accepted and one of 11 comes back.
// Without a connection only the in-flight bytes count.
std::optional<Bytes> PeerLinkHandle::send_file_frame(Bytes frame) {
  auto& budget = *shared_->file_budget;
  std::unique_lock lock(budget.mu);
  std::uint64_t amount = 0;
  if (auto p = shared_->current_peer()) {
    auto buffered = p->buffered_amount(rtc::ChannelKind::File);
    if (!buffered.ok()) return frame;
    amount = *buffered;
  }
  const std::uint64_t length = frame.size();
  const std::uint64_t total = amount + budget.in_flight + length;
  // The second test catches a sum that wrapped around.
  if (total > kFileWindow || total < amount) return frame;
  budget.in_flight += length;
  // Must be released before the push: if the queue is closed, the permit is destroyed on return
  // and locks this same mutex.
  lock.unlock();
  PeerCommand command{PeerCommand::SendFileFrame{std::move(frame), rtc::ChannelKind::File,
                                                 FileSendPermit(shared_->file_budget, length)}};
  auto* queued = std::get_if<PeerCommand::SendFileFrame>(&command.value);
  // A closed queue hands the command back untouched; its permit returns the bytes.
  if (!shared_->push_or_keep(command)) return std::move(queued->frame);
  return std::nullopt;
}

std::unique_ptr<PeerLinkHandle> spawn_peer_link(asio::any_io_executor executor, std::shared_ptr<const LinkContext> context,
                                                std::string peer_id, std::uint64_t link_number, ReportSink reports) {
  // The worker's steps run on this strand, so the link's own fields need no lock; what the handle
  // touches as well lives in LinkShared.
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<LinkShared>(strand);
  auto link = std::make_shared<impl::PeerLink>(std::move(context), std::move(peer_id), link_number,
                                               std::move(reports), shared);
  // Posted, not dispatched: the first steps make the peer connection, which
  // blocks, and a session starting links to everyone it sees listed must not
  // make them one after the other on its own thread.
  asio::post(strand, [strand, link] {
    // The captured pointer keeps the link alive until run() returns. Destroying the handle only
    // closes the sending side.
    asio::co_spawn(
        strand, [link]() -> asio::awaitable<void> { co_await link->run(); }, asio::detached);
  });
  return std::unique_ptr<PeerLinkHandle>(new PeerLinkHandle(std::move(shared), link_number));
}

}  // namespace qev::session
