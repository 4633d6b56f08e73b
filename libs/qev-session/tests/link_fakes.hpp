#pragma once
// A scripted media engine, signaling client and signer for peer-link tests,
// and a fixture that runs links on an io_context the test drives by hand with
// a manual clock.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/session/link_context.hpp"
#include "qev/session/peer_link.hpp"

namespace qev::session::test {

namespace asio = boost::asio;
using namespace rtc;

// Waits until cancelled: a stack operation that never answers.
inline asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

class FakePeer final : public RtcPeer {
 public:
  explicit FakePeer(IceConfig config, RtcEventSink sink, int serial)
      : config(std::move(config)), sink(std::move(sink)), serial(serial) {}

  RtcTask<RtcSessionDescription> create_offer(bool restart) override {
    calls.push_back(restart ? "create_offer(restart)" : "create_offer");
    if (hang_offer) co_await never();
    if (fail_offer) co_return tavro::support::Err(RtcError::invalid_state("scripted"));
    co_return RtcSessionDescription{sdp(), SdpKind::Offer};
  }
  RtcTask<RtcSessionDescription> create_answer() override {
    calls.push_back("create_answer");
    co_return RtcSessionDescription{sdp(), SdpKind::Answer};
  }
  RtcTask<void> set_remote_description(RtcSessionDescription d) override {
    calls.push_back(d.kind == SdpKind::Offer ? "set_remote(offer)" : "set_remote(answer)");
    if (refuse_remote) co_return tavro::support::Err(RtcError::bad_description());
    co_return tavro::support::Ok{};
  }
  RtcTask<void> rollback() override {
    calls.push_back("rollback");
    co_return tavro::support::Ok{};
  }
  RtcTask<void> add_ice_candidate(RtcIceCandidate c) override {
    calls.push_back("add_candidate " + c.candidate);
    if (c.candidate.find("refuse") != std::string::npos) co_return tavro::support::Err(RtcError::bad_candidate("x"));
    co_return tavro::support::Ok{};
  }
  RtcResult<void> restart_ice() override { return tavro::support::Err(RtcError::invalid_state("no restart")); }
  RtcResult<void> set_configuration(const IceConfig&) override {
    return tavro::support::Err(RtcError::invalid_state("no change"));
  }
  SignalingState signaling_state() const override { return SignalingState::Stable; }
  IceConnectionState ice_connection_state() const override { return ice; }
  PeerConnectionState connection_state() const override { return PeerConnectionState::New; }
  IceGatheringState ice_gathering_state() const override { return IceGatheringState::New; }
  RtcResult<void> open_channel(ChannelKind kind) override {
    calls.push_back("open " + std::string(text(kind)));
    channels[kind] = DataChannelState::Connecting;
    return tavro::support::Ok{};
  }
  DataChannelState channel_state(ChannelKind kind) const override {
    auto it = channels.find(kind);
    return it == channels.end() ? DataChannelState::Closed : it->second;
  }
  RtcResult<std::uint64_t> buffered_amount(ChannelKind kind) const override {
    auto it = buffered.find(kind);
    return it == buffered.end() ? 0 : it->second;
  }
  RtcResult<void> set_low_water(ChannelKind, std::uint64_t) override { return tavro::support::Ok{}; }
  tavro::support::Result<void, ChannelSendError> send(ChannelKind kind, std::span<const std::uint8_t> data,
                                                      bool binary) override {
    if (channel_state(kind) != DataChannelState::Open) return tavro::support::Err(ChannelSendError{});
    sent.push_back({kind, std::string(data.begin(), data.end()), binary});
    return tavro::support::Ok{};
  }
  RtcResult<TransceiverHandle> add_track(AddTrackArgs) override { return next_handle++; }
  std::vector<TransceiverInfo> transceivers() override {
    std::vector<TransceiverInfo> out;
    for (TransceiverHandle h = 0; h < next_handle; ++h)
      out.push_back(TransceiverInfo{std::to_string(h), h, h == 0 ? MediaKind::Audio : MediaKind::Video,
                                    TransceiverDirection::SendRecv, std::nullopt});
    return out;
  }
  RtcResult<void> set_codec_preferences(TransceiverHandle, std::vector<CodecCapability>) override {
    return tavro::support::Ok{};
  }
  RtcResult<SenderParameters> sender_parameters(TransceiverHandle) override {
    return SenderParameters{{SenderEncoding{}}, kNoDegradationPreference};
  }
  RtcResult<void> set_sender_encodings(TransceiverHandle h, SenderParameters p) override {
    encodings[h] = std::move(p);
    return tavro::support::Ok{};
  }
  RtcResult<void> attach_track(TransceiverHandle, std::shared_ptr<LocalTrack>) override { return tavro::support::Ok{}; }
  RtcResult<void> set_sending_track(TransceiverHandle, std::shared_ptr<LocalTrack>) override {
    return tavro::support::Ok{};
  }
  void close() override {
    calls.push_back("close");
    closed = true;
  }

  std::string sdp() const { return "v=0\r\na=ice-ufrag:u" + std::to_string(serial) + "\r\n"; }
  // Delivers an event as the stack would, from its own thread.
  void emit(RtcPeerEvent e) { sink(std::move(e)); }
  void open(ChannelKind kind) {
    channels[kind] = DataChannelState::Open;
    emit(ChannelStateChanged{kind, DataChannelState::Open});
  }

  struct Sent {
    ChannelKind kind;
    std::string data;
    bool binary;
  };
  IceConfig config;
  RtcEventSink sink;
  int serial;
  std::vector<std::string> calls;
  std::vector<Sent> sent;
  std::map<ChannelKind, DataChannelState> channels;
  std::map<ChannelKind, std::uint64_t> buffered;
  std::map<TransceiverHandle, SenderParameters> encodings;
  IceConnectionState ice = IceConnectionState::New;
  TransceiverHandle next_handle = 0;
  bool hang_offer = false;
  bool fail_offer = false;
  bool refuse_remote = false;
  bool closed = false;
};

// What a link owns: the fake itself stays with the factory, so a test can
// look at a connection after the link let go of it.
class PeerProxy final : public RtcPeer {
 public:
  explicit PeerProxy(std::shared_ptr<FakePeer> p) : p_(std::move(p)) {}
  RtcTask<RtcSessionDescription> create_offer(bool r) override { return p_->create_offer(r); }
  RtcTask<RtcSessionDescription> create_answer() override { return p_->create_answer(); }
  RtcTask<void> set_remote_description(RtcSessionDescription d) override { return p_->set_remote_description(d); }
  RtcTask<void> rollback() override { return p_->rollback(); }
  RtcTask<void> add_ice_candidate(RtcIceCandidate c) override { return p_->add_ice_candidate(c); }
  RtcResult<void> restart_ice() override { return p_->restart_ice(); }
  RtcResult<void> set_configuration(const IceConfig& c) override { return p_->set_configuration(c); }
  SignalingState signaling_state() const override { return p_->signaling_state(); }
  IceConnectionState ice_connection_state() const override { return p_->ice_connection_state(); }
  PeerConnectionState connection_state() const override { return p_->connection_state(); }
  IceGatheringState ice_gathering_state() const override { return p_->ice_gathering_state(); }
  RtcResult<void> open_channel(ChannelKind k) override { return p_->open_channel(k); }
  DataChannelState channel_state(ChannelKind k) const override { return p_->channel_state(k); }
  RtcResult<std::uint64_t> buffered_amount(ChannelKind k) const override { return p_->buffered_amount(k); }
  RtcResult<void> set_low_water(ChannelKind k, std::uint64_t t) override { return p_->set_low_water(k, t); }
  tavro::support::Result<void, ChannelSendError> send(ChannelKind k, std::span<const std::uint8_t> d,
                                                      bool b) override {
    return p_->send(k, d, b);
  }
  RtcResult<TransceiverHandle> add_track(AddTrackArgs a) override { return p_->add_track(a); }
  std::vector<TransceiverInfo> transceivers() override { return p_->transceivers(); }
  RtcResult<void> set_codec_preferences(TransceiverHandle h, std::vector<CodecCapability> c) override {
    return p_->set_codec_preferences(h, c);
  }
  RtcResult<SenderParameters> sender_parameters(TransceiverHandle h) override { return p_->sender_parameters(h); }
  RtcResult<void> set_sender_encodings(TransceiverHandle h, SenderParameters p) override {
    return p_->set_sender_encodings(h, p);
  }
  RtcResult<void> attach_track(TransceiverHandle h, std::shared_ptr<LocalTrack> t) override {
    return p_->attach_track(h, t);
  }
  RtcResult<void> set_sending_track(TransceiverHandle h, std::shared_ptr<LocalTrack> t) override {
    return p_->set_sending_track(h, t);
  }
  void close() override { p_->close(); }

 private:
  std::shared_ptr<FakePeer> p_;
};

class FakeFactory final : public RtcFactory {
 public:
  RtcResult<std::unique_ptr<RtcPeer>> create_peer_connection(const IceConfig& config, RtcEventSink events) override {
    if (refuse) return tavro::support::Err(RtcError::engine("scripted"));
    if (while_making) while_making();
    auto peer = std::make_shared<FakePeer>(config, std::move(events), ++made);
    peer->hang_offer = hang_offers;
    owned.push_back(peer);
    peers.push_back(peer.get());
    return std::unique_ptr<RtcPeer>(std::make_unique<PeerProxy>(std::move(peer)));
  }
  RtcResult<AudioTrackPair> create_audio_track(std::string_view) override { return tavro::support::Err(RtcError()); }
  RtcResult<CameraPair> create_camera_source(std::string_view, std::uint32_t, std::uint32_t) override {
    return tavro::support::Err(RtcError());
  }
  RtcResult<ScreenPair> create_screen_source(std::string_view, std::uint32_t, std::uint32_t) override {
    return tavro::support::Err(RtcError());
  }
  RtcResult<std::shared_ptr<LocalTrack>> create_idle_video_track(std::string_view, std::uint32_t,
                                                                 std::uint32_t) override {
    return tavro::support::Err(RtcError());
  }
  std::vector<CodecCapability> sender_capabilities(MediaKind) const override { return {}; }
  std::uint64_t kept_connection_count() const override { return kept; }

  FakePeer& last() { return *peers.back(); }
  std::vector<std::shared_ptr<FakePeer>> owned;
  std::vector<FakePeer*> peers;
  int made = 0;
  std::uint64_t kept = 0;
  bool refuse = false;
  bool hang_offers = false;
  // Runs inside every creation (a creation that takes time advances the clock).
  std::function<void()> while_making;
};

class FakeSignaling final : public EnvelopeSink {
 public:
  bool send(const proto::Envelope& e) override {
    std::lock_guard lock(mu);
    if (refuse) return false;
    sent.push_back(e);
    return true;
  }
  std::vector<proto::Envelope> of_type(proto::EnvelopeType t) {
    std::lock_guard lock(mu);
    std::vector<proto::Envelope> out;
    for (auto& e : sent)
      if (e.type == t) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<proto::Envelope> sent;
  bool refuse = false;
};

class FakeSigner final : public LinkSigner {
 public:
  Signature sign_description(std::string_view peer, proto::DescriptionKind kind, std::string_view sdp) const override {
    return {"key-of-me", "sig(" + std::string(peer) + "," + std::to_string(static_cast<int>(kind)) + "," +
                             std::to_string(sdp.size()) + ")"};
  }
  std::optional<proto::ContactBinding> sign_contact_binding(std::string_view) const override { return std::nullopt; }
};

// One link on a hand-driven io_context.
class LinkFixture : public ::testing::Test {
 protected:
  std::shared_ptr<LinkContext> make_context(std::string own_id) {
    auto ctx = std::make_shared<LinkContext>();
    ctx->own_id = std::move(own_id);
    ctx->room_id = "room";
    ctx->clock = clock;
    ctx->media_engine = factory;
    ctx->signer = std::make_shared<FakeSigner>();
    ctx->signaling->set(signaling);
    ctx->stats = stats_source;
    return ctx;
  }
  void start(std::string own_id, std::string peer_id, bool with_turn = false) {
    auto ctx = make_context(std::move(own_id));
    if (with_turn) ctx->ice.turn = TurnServer{"turn:127.0.0.1:3478", "u", "p"};
    context = ctx;
    handle = spawn_peer_link(io.get_executor(), ctx, std::move(peer_id), 1, [this](PeerLinkReport r) {
      std::lock_guard lock(mu);
      reports.push_back(std::move(r));
    });
    settle();
  }
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  void advance(Nanos d) {
    clock->advance(d);
    settle();
  }
  FakePeer& peer() { return factory->last(); }
  template <class E>
  std::vector<E> reported() {
    std::lock_guard lock(mu);
    std::vector<E> out;
    for (auto& r : reports)
      if (auto* e = std::get_if<E>(&r.event.value)) out.push_back(*e);
    return out;
  }
  // Drives the peer through offer, answer and an open Ctl channel.
  void connect_as_offerer() {
    post(PeerCommand::RemoteDescription{{"them", "their-key", "v=0\r\na=ice-ufrag:r1\r\n", proto::DescriptionKind::Answer}});
    peer().open(ChannelKind::Ctl);
    peer().ice = IceConnectionState::Connected;
    peer().emit(IceConnectionChanged{IceConnectionState::Connected});
    settle();
  }
  void post(PeerCommand::Value v) {
    handle->post(PeerCommand{std::move(v)});
    settle();
  }

  asio::io_context io;
  std::shared_ptr<ManualLinkClock> clock = std::make_shared<ManualLinkClock>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>();
  std::shared_ptr<StatsSource> stats_source;
  std::shared_ptr<LinkContext> context;
  std::unique_ptr<PeerLinkHandle> handle;
  std::mutex mu;
  std::vector<PeerLinkReport> reports;

  void TearDown() override {
    handle.reset();
    settle();
  }
};

}  // namespace qev::session::test
