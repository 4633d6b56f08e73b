// The scheme handler, the long-poll wait and the pull task.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/frames/protocol.hpp"
#include "qev/app/frames/state.hpp"

namespace qev::app::frames {

namespace asio = boost::asio;

// Pulls from the hub until there is a final outcome or the deadline passes; only NotReady goes
// round the loop again. The hub is taken by value so that the coroutine keeps it alive while it is
// suspended.
asio::awaitable<WaitOutcome> wait_for_frame(std::shared_ptr<media::FrameHub> hub, std::uint32_t id,
                                            media::PacketFormat format,
                                            std::chrono::nanoseconds wait) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so all rounds share one budget: with a wait of 1000 ms and a
  // NotReady round that took 300 ms, the next pull gets about 700 ms. A negative wait becomes
  // zero, and the hub is still asked once.
  const auto deadline = Clock::now() + std::max(wait, std::chrono::nanoseconds(0));
  for (;;) {
    const auto left =
        std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - Clock::now()));
    auto r = co_await hub->next_packet(id, format, left);
    // An error from the hub means there is nothing more to wait for; frames_pull_response turns
    // Ended into a 410.
    if (!r) co_return WaitOutcome{WaitKind::Ended, {}};
    switch (r->kind) {
      case media::PullKind::Packet:
        co_return WaitOutcome{WaitKind::Frame, std::move(r->packet.bytes)};
      case media::PullKind::Idle:
        co_return WaitOutcome{WaitKind::Idle, {}};
      case media::PullKind::TimedOut:
        co_return WaitOutcome{WaitKind::Pending, {}};
      case media::PullKind::NotReady:
        break;
    }
    if (!r->retry) co_return WaitOutcome{WaitKind::Pending, {}};  // only after the caller gave up
    const auto remaining =
        std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - Clock::now()));
    // The nap never runs past the deadline. With a retry of 50 ms and 20 ms left it naps for 20
    // ms, and the loop then makes one last pull with about no time left.
    const auto nap = std::min(*r->retry, remaining);
    // With no time left, another round could only spin, so the caller is told to ask again.
    if (nap <= std::chrono::nanoseconds(0)) co_return WaitOutcome{WaitKind::Pending, {}};
    asio::steady_timer timer(co_await asio::this_coro::executor, nap);
    // as_tuple hands back the timer's error code instead of throwing it. A cancelled nap therefore
    // reaches the check below and ends as Pending, not as an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return WaitOutcome{WaitKind::Pending, {}};
  }
}

namespace {

// Builds the answers of the normal paths, so that refusals carry the common headers too and a page
// can read their status across origins.
SchemeResponse answer(std::uint16_t status, std::optional<std::string_view> origin) {
  SchemeResponse r;
  r.status = status;
  frame_response_headers(r, origin);
  return r;
}

// A 204 has no body, so the state travels in a header. The common headers expose that header to
// the page's script.
SchemeResponse state_answer(std::string_view state, std::optional<std::string_view> origin) {
  SchemeResponse r = answer(204, origin);
  r.headers.emplace_back("X-Qev-State", std::string(state));
  return r;
}

// Gives the pull's place back however the task ends.
struct PullSlot {
  // Holding its own reference keeps the state alive until the destructor has lowered the count,
  // even if this task is the last user.
  std::shared_ptr<FramesState> state;
  ~PullSlot() { state->end_pull(); }
};

// Runs after handle_frames_request has returned, so everything it needs is passed by value, and
// the origin as an owned string rather than a view into the request.
asio::awaitable<void> frames_pull_response(std::shared_ptr<FramesState> state, std::uint32_t id,
                                           media::PacketFormat format,
                                           std::chrono::milliseconds wait,
                                           std::optional<std::string> origin,
                                           std::shared_ptr<Responder> responder) {
  // Takes over the place that handle_frames_request has already reserved; it does not reserve one
  // itself. It must stay ahead of the first co_await so that an exception from the wait also gives
  // the place back.
  PullSlot slot{state};
  WaitOutcome outcome = co_await wait_for_frame(state->hub(), id, format, wait);
  switch (outcome.kind) {
    case WaitKind::Frame: {
      SchemeResponse r = answer(200, origin);
      r.headers.emplace_back("content-type", "application/octet-stream");
      r.body = std::move(outcome.packet);
      responder->respond(std::move(r));
      break;
    }
    case WaitKind::Idle:
      responder->respond(state_answer("idle", origin));
      break;
    case WaitKind::Pending:
      responder->respond(state_answer("pending", origin));
      break;
    case WaitKind::Ended:
      responder->respond(answer(410, origin));
      break;
  }
}

}  // namespace

void handle_frames_request(const std::shared_ptr<FramesState>& state, std::string_view window_label,
                           const SchemeRequest& request, Responder responder) {
  std::optional<std::string_view> origin;
  // An origin with other bytes is treated as if it were absent. The parser then refuses the
  // request with 403, and the raw value is not copied into a header.
  if (request.origin && is_visible_ascii(*request.origin)) origin = *request.origin;
  auto parsed = parse_frames_request(request.method, origin, request.path, request.query);
  if (!parsed) {
    responder.respond(answer(status_of(parsed.error()), origin));
    return;
  }
  // Hello is answered at once on the calling thread and takes no place among the waiting pulls.
  if (const auto* hello = std::get_if<HelloRequest>(&*parsed)) {
    SchemeResponse r = answer(200, origin);
    r.headers.emplace_back("content-type", "application/json");
    const std::string body = state->hello(window_label, hello->software);
    r.body.assign(body.begin(), body.end());
    responder.respond(std::move(r));
    return;
  }
  const auto& next = std::get<NextRequest>(*parsed);
  // Existence and ownership are settled before a place is reserved, so a request refused here does
  // not use up the bound. An unknown id gives 410, another window's id 403.
  const auto owner = state->hub()->owner_of(next.subscription);
  if (!owner) return responder.respond(answer(status_of(FrameRequestError::Gone), origin));
  if (*owner != window_label)
    return responder.respond(answer(status_of(FrameRequestError::NotOwner), origin));
  // A page cannot hold more than a bounded number of long polls open at once.
  if (!state->try_begin_pull()) return responder.respond(answer(429, origin));
  // The task and its completion handler both need the responder, which cannot be copied, so they
  // share one.
  auto shared = std::make_shared<Responder>(std::move(responder));
  asio::co_spawn(
      state->runtime(),
      frames_pull_response(state, next.subscription, next.format, next.wait,
                           origin ? std::optional<std::string>(*origin) : std::nullopt, shared),
      [shared, origin = std::string(origin.value_or(""))](std::exception_ptr e) {
        // The responder is answered exactly once, whatever happened to the task.
        if (e && !shared->answered()) {
          // Reached when the task threw before it answered, for example while it was building a
          // response. Without this answer the page's request would stay open.
          SchemeResponse r;
          r.status = 500;
          frame_response_headers(
              r, origin.empty() ? std::nullopt : std::optional<std::string_view>(origin));
          shared->respond(std::move(r));
        }
      });
}

}  // namespace qev::app::frames
