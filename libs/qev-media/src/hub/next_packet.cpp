// The waiting pull: the only part of the hub on the asynchronous runtime.
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "hub_state.hpp"

namespace qev::media {

boost::asio::awaitable<tavro::support::Result<PullOutcome, HubError>> FrameHub::next_packet(
    std::uint32_t id, PacketFormat format, std::chrono::nanoseconds wait) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::max(wait, std::chrono::nanoseconds(0));
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto waiter = s_->changes.enlist(ex);  // before looking, so no change is missed
    auto outcome = pull(id, format);
    if (!outcome || outcome->kind != PullKind::NotReady || outcome->retry) co_return outcome;
    if (co_await waiter->wait_until(deadline)) continue;
    // A caller that gave up (a lost race) takes nothing: a last pull would mark
    // a picture delivered that nobody receives.
    const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return PullOutcome{};
    auto last = pull(id, format);
    if (last && last->kind == PullKind::NotReady && !last->retry)
      co_return PullOutcome{PullKind::TimedOut, {}, std::nullopt};
    co_return last;
  }
}

}  // namespace qev::media
