// The client handle: preparing a configuration, starting the driver, and the
// operations that queue commands for it.
#include "qev/signal/client.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "driver.hpp"
#include "messages.hpp"
#include "qev/core/ids.hpp"
#include "server_url.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/random.hpp"

namespace qev::signal {

namespace impl {

// The handle's end of the channels made in `start`. It holds the command sender, so destroying the
// handle is what the driver later sees as `senders_gone`, while the two watches show what the
// driver last published. `room` and `participant_id` are copies, so `send` can check an envelope
// without asking the driver.
struct ClientShared {
  std::string room;
  std::string participant_id;
  QueueSender<ClientCommand> commands;
  WatchReceiver<std::uint8_t> state;
  WatchReceiver<std::uint64_t> socket_id;
};

namespace {

using tavro::support::err;
using tavro::support::Ok;

// 16 bytes from the kernel's generator; the library generator if that reports an error.
std::optional<std::array<std::uint8_t, 16>> draw_token_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    // A signal can interrupt the call before it delivers anything, which is no failure, so the
    // draw is repeated. Any other error, or a zero count that would otherwise loop forever, leaves
    // the array short and leads to the fallback.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == bytes.size()) return bytes;
  try {
    tavro::support::random_fill(bytes);
  } catch (...) {
    return std::nullopt;
  }
  return bytes;
}

// Built on the caller's side, so a participant the envelope writer refuses comes back as a `Frame`
// error from `make` or `set_participant` and does not surface later in the driver.
Result<std::string, SignalingError> join_frame_of(std::string_view room, const proto::Participant& p) {
  auto json = proto::Envelope::join(room, p).to_json();
  if (!json) return err(SignalingError::frame_error(json.error()));
  return std::move(json).value();
}

}  // namespace
}  // namespace impl

using tavro::support::err;
using tavro::support::Ok;

Duration SignalingPolicy::scaled(Duration d) const {
  // Whole seconds and the remainder are converted apart, because a large nanosecond count does not
  // fit a double exactly. With `time_scale` 0.1, 1,500,000,000 ns becomes 1.5 s and then
  // 150,000,000 ns.
  const double seconds = static_cast<double>(d.count() / 1'000'000'000) +
                         static_cast<double>(d.count() % 1'000'000'000) / 1e9;
  const double ns = std::round(seconds * time_scale * 1e9);
  // The negated test also catches NaN, which gives a zero duration just as zero and negative
  // results do.
  if (!(ns > 0)) return Duration::zero();
  // As a double the largest count rounds up to 2^63, so `>=` keeps out every value whose cast to
  // the integer would be undefined.
  if (ns >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(ns));
}

// Returns the first failure in a fixed order: address, form of the participant id, join frame,
// random token. The token is drawn last, so rejected input uses up no random bytes.
Result<SignalingConfig, SignalingError> SignalingClient::make(std::string_view server_address,
                                                              std::string_view room,
                                                              const proto::Participant& participant) {
  auto url = impl::parse_server_address(server_address);
  if (!url) return err(url.error());
  if (!core::is_participant_id_form(participant.id))
    return err(SignalingError::of(SignalingErrorKind::Malformed));
  auto join = impl::join_frame_of(room, participant);
  if (!join) return err(join.error());
  auto token = impl::draw_token_bytes();
  if (!token) return err(SignalingError::of(SignalingErrorKind::RandomUnavailable));

  SignalingConfig c;
  c.server_url = std::move(url).value();
  c.room = std::string(room);
  c.participant = participant;
  c.join_frame = std::move(join).value();
  c.resume_token = SensitiveText(tavro::support::hex_encode(*token));
  return c;
}

StartedClient SignalingClient::start(SignalingConfig config, boost::asio::any_io_executor executor) {
  auto [cmd_tx, cmd_rx] = make_queue<impl::ClientCommand>();
  auto [ev_tx, ev_rx] = make_queue<SignalingEvent>();
  auto [state_tx, state_rx] = make_watch<std::uint8_t>(static_cast<std::uint8_t>(ConnectionState::Idle));
  auto [sock_tx, sock_rx] = make_watch<std::uint64_t>(0);

  auto shared = std::make_unique<impl::ClientShared>();
  // Both strings have to be copied before `config` is moved into the driver below.
  shared->room = config.room;
  shared->participant_id = config.participant.id;
  shared->commands = std::move(cmd_tx);
  shared->state = state_rx;
  shared->socket_id = sock_rx;

  impl::spawn_driver(std::move(config), executor,
                     impl::DriverChannels{std::move(cmd_rx), std::move(ev_tx), std::move(state_tx),
                                          std::move(sock_tx)});
  return StartedClient{std::make_shared<SignalingClient>(std::move(shared)), std::move(ev_rx)};
}

SignalingClient::SignalingClient(std::unique_ptr<impl::ClientShared> shared) : shared_(std::move(shared)) {}
SignalingClient::~SignalingClient() = default;

const std::string& SignalingClient::room() const { return shared_->room; }
const std::string& SignalingClient::participant_id() const { return shared_->participant_id; }

// Success means that the command was queued, not that a frame went out: the driver still drops a
// reaction that expired or a door frame whose socket was replaced.
Result<void, SignalingError> SignalingClient::send(const proto::Envelope& envelope) {
  using proto::EnvelopeType;
  const auto t = envelope.type;
  // Relies on the order of the enumerators: a type placed between `Offer` and `Leave` becomes
  // sendable.
  if (t < EnvelopeType::Offer || t > EnvelopeType::Leave)
    return err(SignalingError::of(SignalingErrorKind::NotQueueable));
  if (!envelope.room_is(shared_->room)) return err(SignalingError::of(SignalingErrorKind::Malformed));
  // A missing sender id is accepted; one that differs from this participant's is refused.
  if (envelope.from && *envelope.from != shared_->participant_id)
    return err(SignalingError::of(SignalingErrorKind::Malformed));
  auto json = envelope.to_json();
  if (!json) return err(SignalingError::frame_error(json.error()));
  std::string text = std::move(json).value();

  impl::ClientCommand cmd;
  if (t == EnvelopeType::Reaction)
    cmd = impl::command::Reaction{std::move(text), impl::Clock::now() + impl::kReactionLifetime};
  else if (t == EnvelopeType::DoorChallenge || t == EnvelopeType::DoorOffer)
    cmd = impl::command::DoorFrame{std::move(text), shared_->socket_id.get()};
  else
    cmd = impl::command::PlainFrame{std::move(text), 0};
  // The push fails once the driver has closed the queue on reaching `Closed`.
  if (!shared_->commands.push(std::move(cmd))) return err(SignalingError::of(SignalingErrorKind::Closed));
  return Ok{};
}

Result<void, SignalingError> SignalingClient::set_participant(const proto::Participant& participant) {
  // The id is fixed for the life of the client; the other participant data may change.
  if (participant.id != shared_->participant_id) return err(SignalingError::of(SignalingErrorKind::Malformed));
  auto join = impl::join_frame_of(shared_->room, participant);
  if (!join) return err(join.error());
  if (!shared_->commands.push(impl::command::SetParticipant{std::move(join).value(), participant}))
    return err(SignalingError::of(SignalingErrorKind::Closed));
  return Ok{};
}

// These three calls ignore the push result: on a closed queue there is nothing left to redial or
// leave.
void SignalingClient::retry() { shared_->commands.push(impl::command::Retry{}); }
void SignalingClient::network_changed() { shared_->commands.push(impl::command::NetworkChanged{}); }
void SignalingClient::leave() { shared_->commands.push(impl::command::Leave{}); }

boost::asio::awaitable<void> SignalingClient::wait_closed() {
  // Holds its own receiver: the wait outlives nothing of the handle.
  WatchReceiver<std::uint8_t> state = shared_->state;
  // The receiver is passed as a parameter because a coroutine keeps its parameters in its own
  // frame, whereas a capture would die with this temporary lambda before the wait ends.
  return [](WatchReceiver<std::uint8_t> rx) -> boost::asio::awaitable<void> {
    co_await rx.wait_for([](std::uint8_t s) { return s == static_cast<std::uint8_t>(ConnectionState::Closed); });
  }(std::move(state));
}

// The driver publishes nothing but `ConnectionState` values, so the cast back is exact.
ConnectionState SignalingClient::state() const { return static_cast<ConnectionState>(shared_->state.get()); }
std::uint64_t SignalingClient::socket_id() const { return shared_->socket_id.get(); }
WatchReceiver<std::uint8_t> SignalingClient::state_receiver() const { return shared_->state; }

}  // namespace qev::signal
