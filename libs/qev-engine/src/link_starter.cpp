// The session's peer links over the session library's link workers: engine
// commands become link commands, link reports become peer events on the
// session's queue.
#include "qev/engine/link_starter.hpp"

#include <utility>

#include "qev/engine/config.hpp"
#include "qev/session/identity_signer.hpp"
#include "qev/session/peer_link.hpp"
#include "link_media_sinks.hpp"

namespace qev::engine {

std::string_view text(PeerFault fault) {
  switch (fault) {
    case PeerFault::SdpUnsigned: return "Unsigniertes SDP — Gegenseite braucht ein Qev-Update.";
    case PeerFault::SdpSignatureInvalid: return "Signatur ungültig — Verbindung wurde unterwegs verändert.";
    case PeerFault::IdentityChanged: return "Identitätswechsel während der Verbindung.";
    case PeerFault::IceFailed: return "Die Verbindung zur Gegenseite konnte nicht hergestellt werden.";
    case PeerFault::IncompatibleVersion:
      return "Update erforderlich: Die Gegenseite verwendet eine andere Protokollversion.";
    case PeerFault::NegotiationFailed:
    case PeerFault::IdentityPinsFull: break;
    case PeerFault::ProtocolViolation: return "Die Gegenseite hat ungültige Nachrichten gesendet.";
  }
  return "Die Verbindung zur Gegenseite ist fehlgeschlagen.";
}

std::string_view fault_text(std::uint8_t code) {
  return code <= 7 ? text(static_cast<PeerFault>(code)) : text(PeerFault::NegotiationFailed);
}

std::optional<PeerEvent> peer_event_of(session::PeerLinkReport report) {
  using E = session::PeerLinkEvent;
  PeerEvent out;
  out.peer = std::move(report.peer_id);
  out.incarnation = report.link_number;
  out.epoch = report.incarnation;
  auto& v = report.event.value;
  if (auto* e = std::get_if<E::HealthChanged>(&v)) {
    out.kind = peer_ev::LinkState{static_cast<std::uint8_t>(e->health)};
  } else if (auto* e = std::get_if<E::ChannelState>(&v)) {
    out.kind = peer_ev::ChannelState{e->kind, e->open};
  } else if (auto* e = std::get_if<E::ChannelData>(&v)) {
    out.kind = peer_ev::Message{std::move(e->data), e->binary, e->kind, std::move(e->control_closed)};
  } else if (auto* e = std::get_if<E::ChannelWritable>(&v)) {
    out.kind = peer_ev::BufferedLow{e->kind};
  } else if (auto* e = std::get_if<E::FileChunkSent>(&v)) {
    out.kind = peer_ev::FileProgress{e->transfer, e->length, static_cast<std::uint8_t>(e->sent ? 1 : 0)};
  } else if (auto* e = std::get_if<E::ControlInputDropped>(&v)) {
    out.kind = peer_ev::ShareReport{e->generation, e->share_id};
  } else if (auto* e = std::get_if<E::PeerFailed>(&v)) {
    out.kind = peer_ev::Fault{e->code};
  } else if (std::holds_alternative<E::Rebuilt>(v)) {
    out.kind = peer_ev::Reset{};
  } else if (auto* e = std::get_if<E::RemoteRestarted>(&v)) {
    out.kind = peer_ev::Verified{std::string(e->key.begin(), e->key.end())};
  } else if (auto* e = std::get_if<E::PathKind>(&v)) {
    out.kind = peer_ev::SelectedPath{static_cast<std::uint8_t>(e->relay ? 1 : 0)};
  } else if (std::holds_alternative<E::SendersReduced>(v)) {
    out.kind = peer_ev::MediaRefresh{};
  } else if (auto* e = std::get_if<E::MediaNotice>(&v)) {
    // The epoch travels as an opaque handle: its signal and the version seen.
    MediaHandle media;
    media.a = e->epoch.signal;
    media.word = e->epoch.version;
    out.kind = peer_ev::RemoteMedia{std::move(media), static_cast<std::uint8_t>(e->second ? 1 : 0)};
  } else if (auto* e = std::get_if<E::Quality>(&v)) {
    out.kind = peer_ev::Quality{e->level};
  } else if (std::holds_alternative<E::LinkClosed>(v)) {
    out.kind = peer_ev::Closed{};
  } else {
    return std::nullopt;
  }
  return out;
}

namespace {

session::PeerCommand to_session_command(PeerCommand command) {
  using S = session::PeerCommand;
  return std::visit(
      [](auto&& c) -> S {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, peer_cmd::SendControlMessage>) return S{S::SendCtl{std::move(c.message)}};
        else if constexpr (std::is_same_v<T, peer_cmd::SendResync>) return S{S::Resync{}};
        else if constexpr (std::is_same_v<T, peer_cmd::ResyncCameraSender>) return S{S::RefreshCameraSender{}};
        else if constexpr (std::is_same_v<T, peer_cmd::ClosePeerLink>) return S{S::Close{}};
        else if constexpr (std::is_same_v<T, peer_cmd::OpenControlChannel>) return S{S::OpenControlChannel{c.epoch}};
        else if constexpr (std::is_same_v<T, peer_cmd::Renegotiate>) return S{S::RenegotiationRequested{}};
        else return std::move(c.command);
      },
      std::move(command));
}

class SessionLink final : public PeerLink {
 public:
  SessionLink(std::unique_ptr<session::PeerLinkHandle> handle, std::shared_ptr<impl::ReceivedAudio> received)
      : handle_(std::move(handle)), received_(std::move(received)) {}
  void post(PeerCommand command) override { handle_->post(to_session_command(std::move(command))); }
  std::uint64_t incarnation() const override { return handle_->link_number(); }
  std::shared_ptr<rtc::RtcPeer> connection() const override { return handle_->peer(); }
  bool queue_control_input(std::vector<std::uint8_t> frame, std::uint64_t generation, std::uint32_t share_id,
                           std::uint8_t kind) override {
    return handle_->queue_control_input(std::move(frame), generation, share_id, kind);
  }
  std::optional<std::vector<std::uint8_t>> send_file_frame(std::vector<std::uint8_t> frame) override {
    return handle_->send_file_frame(std::move(frame));
  }
  std::optional<MediaHandle> remote_audio() const override {
    const auto connection = handle_->peer();
    return impl::received_audio_handle(connection.get(), *received_, handle_->link_number());
  }

 private:
  std::unique_ptr<session::PeerLinkHandle> handle_;
  std::shared_ptr<impl::ReceivedAudio> received_;
};

// The session clock of the links follows the engine's clock, virtual in tests.
class EngineLinkClock final : public session::LinkClock {
 public:
  EngineLinkClock(std::shared_ptr<EngineClock> clock, MonotonicInstant started_at)
      : clock_(std::move(clock)), started_at_(started_at) {}
  session::SessionTime now() const override { return session::session_clock_nanos(started_at_, clock_->now()); }
  boost::asio::awaitable<void> sleep_until(session::SessionTime deadline) override {
    // About 31 years: a later deadline never comes.
    constexpr session::SessionTime kFar = 1'000'000'000'000'000'000ull;
    const auto at = started_at_ + std::chrono::nanoseconds(std::min(deadline, kFar));
    co_await engine::sleep_until(*clock_, at);
  }

 private:
  std::shared_ptr<EngineClock> clock_;
  MonotonicInstant started_at_;
};

// Envelopes go out through whichever signaling client the session holds now.
class ContextEnvelopes final : public session::EnvelopeSink {
 public:
  explicit ContextEnvelopes(std::weak_ptr<SessionContext> context) : context_(std::move(context)) {}
  bool send(const proto::Envelope& envelope) override {
    auto context = context_.lock();
    if (!context) return false;
    auto client = context->signaling_client();
    return client && client->send(envelope).ok();
  }

 private:
  std::weak_ptr<SessionContext> context_;
};

class ContextMedia final : public session::LinkLocalMedia {
 public:
  explicit ContextMedia(std::shared_ptr<LocalMedia> media) : media_(std::move(media)) {}
  void attach_to_peer(rtc::RtcPeer& peer, rtc::TransceiverHandle audio) override { media_->attach_to_peer(peer, audio); }
  void apply_camera(rtc::RtcPeer& peer, rtc::TransceiverHandle camera) override {
    if (media_->camera_track) static_cast<void>(peer.attach_track(camera, media_->camera_track));
  }
  bool flags_clear() const override { return media_->audio().sending(); }

 private:
  std::shared_ptr<LocalMedia> media_;
};

std::shared_ptr<const session::LinkContext> link_context(const std::shared_ptr<SessionContext>& context,
                                                         std::shared_ptr<impl::ReceivedAudio> received) {
  auto c = std::make_shared<session::LinkContext>();
  c->own_id = context->participant_id;
  c->room_id = context->room_id();
  c->ice = context->ice;
  c->hello = context->local_hello;
  c->signer = std::make_shared<session::IdentitySigner>(context->identity_handles.identity_key,
                                                        context->identity_handles.room_keys, context->contact_signer);
  c->clock = std::make_shared<EngineLinkClock>(context->clock, context->started_at);
  c->relay_stage_delay = static_cast<session::Nanos>(context->timing.relay_stage_delay.count());
  c->operation_timeout = static_cast<session::Nanos>(context->timing.peer_operation_timeout.count());
  c->media_engine = context->factory;
  if (context->local_media && !context->contact_chat) c->local_media = std::make_shared<ContextMedia>(context->local_media);
  c->signaling->set(std::make_shared<ContextEnvelopes>(context));
  c->media_sinks = impl::link_media_sinks(*context, std::move(received));
  c->closed_connection_budget = context->peer_connection_budget;
  c->chat_only = context->contact_chat;
  return c;
}

class SessionLinkStarter final : public PeerLinkStarter {
 public:
  explicit SessionLinkStarter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  StartedLink start(std::shared_ptr<SessionContext> context, std::string peer, std::uint64_t incarnation,
                    signal::QueueSender<PeerEvent> events) override {
    TaskHandle task;
    auto sink = [events = std::move(events), task](session::PeerLinkReport report) {
      const bool closed = std::holds_alternative<session::PeerLinkEvent::LinkClosed>(report.event.value);
      if (auto e = peer_event_of(std::move(report))) static_cast<void>(events.push(std::move(*e)));
      // The worker's last report.
      if (closed) task.mark_finished();
    };
    auto received = std::make_shared<impl::ReceivedAudio>();
    auto handle =
        session::spawn_peer_link(executor_, link_context(context, received), std::move(peer), incarnation, std::move(sink));
    return {std::make_shared<SessionLink>(std::move(handle), std::move(received)), task};
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<PeerLinkStarter> session_link_starter(boost::asio::any_io_executor executor) {
  return std::make_shared<SessionLinkStarter>(std::move(executor));
}

}  // namespace qev::engine
