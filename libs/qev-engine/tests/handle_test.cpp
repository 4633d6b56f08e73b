// The InputQueue rules of the handle, the command log forms and the local
// media's hold and sending state, and the remote media sinks of a link.
#include "engine_support.hpp"
#include "link_media_sinks.hpp"
#include "qev/media/frame_image.hpp"

namespace qev::engine::testing {
namespace {

using K = proto::ControlInputKind;

// Only kind, generation and x vary between test inputs; share id, sharer "a" and token 7 stay
// fixed. What a test sees merged, refused or revoked therefore depends on these three arguments.
// The payload follows the kind: keys carry a key code, HeldSync an empty key list with the button
// up, and the pointer kinds a point.
share::RemoteInput input(K kind, std::uint32_t generation = 1, double x = 0.5) {
  share::RemoteInput in;
  in.share_id = "share";
  in.sharer = "a";
  in.generation = generation;
  in.token = 7;
  in.input.kind = kind;
  if (kind == K::KeyDown || kind == K::KeyUp) {
    in.input.keyCode = 4;
  } else if (kind == K::HeldSync) {
    in.input.heldKeys = std::vector<std::uint16_t>{};
    in.input.primaryButtonDown = false;
  } else {
    in.input.x = x;
    in.input.y = 0.5;
  }
  return in;
}

// A real EngineHandle with both of its outlets held by the test: the command queue as rx and the
// input inbox. No session loop runs here, so whatever a send changes has happened by the time it
// returns.
struct HandleFixture {
  HandleFixture() {
    auto [tx, r] = signal::make_queue<EngineCommand>();
    rx = std::move(r);
    inbox = std::make_shared<InputQueue>(nullptr);
    auto media = std::make_shared<LocalMedia>(LocalMedia::new_shared(false), nullptr);
    handle.emplace("me", std::move(tx), inbox, media, std::make_shared<Counters>(),
                   std::make_shared<ConnectLock>(0), std::nullopt);
  }
  // True means the handle took the input, not that it is queued: a surplus move on a full queue
  // also gives true.
  bool send(share::RemoteInput in) { return handle->send_input(cmd::Share{std::move(in)}); }
  // Drains the whole command queue while counting, so other commands are lost and a second call
  // sees only what was sent since.
  std::size_t revokes() {
    std::size_t n = 0;
    while (auto c = rx.try_pop())
      if (auto* s = std::get_if<cmd::Share>(&*c); s && std::holds_alternative<share::RevokeControl>(s->command)) ++n;
    return n;
  }
  signal::QueueReceiver<EngineCommand> rx;
  std::shared_ptr<InputQueue> inbox;
  std::optional<EngineHandle> handle;
};

TEST(InputQueue, FastInputsOfOneShareAndKindMerge) {
  HandleFixture f;
  EXPECT_TRUE(f.send(input(K::MouseMove, 1, 0.1)));
  EXPECT_TRUE(f.send(input(K::MouseMove, 1, 0.2)));
  EXPECT_EQ(f.inbox->size(), 1u);
  // The later position replaced the earlier one: 0.1 is gone and 0.2 remains. The pop also empties
  // the inbox, so the counts below start from zero.
  EXPECT_EQ(f.inbox->pop()->input.x, 0.2);
  // move, click, move: three entries; a move after a drag is appended.
  for (K k : {K::MouseMove, K::Click, K::MouseMove, K::MouseDrag, K::MouseMove}) EXPECT_TRUE(f.send(input(k)));
  // Five inputs, five entries: a move joins only a move directly before it. Merging it with the
  // one before the click would change the place at which the click happens.
  EXPECT_EQ(f.inbox->size(), 5u);
  // Another generation is another share: no merge.
  EXPECT_TRUE(f.send(input(K::MouseMove, 2)));
  EXPECT_EQ(f.inbox->size(), 6u);
}

TEST(InputQueue, AFullQueueDropsMovesAndRevokesOnAnythingElse) {
  HandleFixture f;
  // The kinds alternate, KeyDown for even i and Click for odd, so no input has a neighbour of its
  // own kind to merge with and the queue really reaches the limit.
  for (std::size_t i = 0; i < kInputQueueLimit; ++i)
    ASSERT_TRUE(f.send(input(i % 2 ? K::Click : K::KeyDown)));
  EXPECT_EQ(f.inbox->size(), kInputQueueLimit);
  EXPECT_TRUE(f.send(input(K::MouseMove)));  // surplus move: dropped, still "taken"
  EXPECT_EQ(f.inbox->size(), kInputQueueLimit);
  // A key release cannot be dropped like a move, because the key could then stay down on the
  // sharer's side. The handle gives up the control instead: it empties the inbox and puts one
  // RevokeControl on the command queue.
  EXPECT_FALSE(f.send(input(K::KeyUp)));
  EXPECT_EQ(f.inbox->size(), 0u);
  EXPECT_EQ(f.revokes(), 1u);
  // The revoked generation is refused; the next generation is queued.
  EXPECT_FALSE(f.send(input(K::Click)));
  EXPECT_TRUE(f.send(input(K::Click, 2)));
  EXPECT_EQ(f.inbox->size(), 1u);
}

TEST(InputQueue, AnInvalidInputRevokesEvenAShortQueue) {
  HandleFixture f;
  EXPECT_TRUE(f.send(input(K::Click)));
  auto bad = input(K::Click);
  bad.input.x = 7.0;  // off the surface
  EXPECT_FALSE(f.send(bad));
  // The valid click queued earlier goes too, so nothing of the revoked generation can still be
  // carried out.
  EXPECT_EQ(f.inbox->size(), 0u);
  EXPECT_EQ(f.revokes(), 1u);
  // The inbox remembers which control was revoked, and this record is what later inputs of
  // generation 1 are refused by.
  ASSERT_TRUE(f.inbox->revoked());
  EXPECT_EQ(f.inbox->revoked()->generation, 1u);
}

// send() applies a share command to the inbox itself before passing it on. Without that, inputs
// already waiting could still be read after the user has stopped or revoked the control.
TEST(InputQueue, ShareCommandsResetOrRevokeBeforeTheyAreQueued) {
  HandleFixture f;
  EXPECT_TRUE(f.send(input(K::Click)));
  EXPECT_TRUE(f.send(input(K::Click, 2)));
  // Sharer "a", generation 1 and token 7 name exactly the control that input() uses by default.
  // The click of generation 2 therefore survives and the size falls from 2 to 1.
  f.handle->send(cmd::Share{share::RevokeControl{"a", 1, 7}});
  ASSERT_EQ(f.inbox->size(), 1u);
  EXPECT_FALSE(f.send(input(K::Click)));
  // Stop clears inputs of every generation and also forgets the revocation, which is why a click
  // of generation 1 is accepted again below.
  f.handle->send(cmd::Share{share::Stop{}});
  EXPECT_EQ(f.inbox->size(), 0u);
  EXPECT_FALSE(f.inbox->revoked());
  EXPECT_TRUE(f.send(input(K::Click)));
  // Leave empties the inbox and moves the connect lock at once, on the caller's side, without
  // waiting for a session to read the command.
  f.handle->send(cmd::Leave{});
  EXPECT_EQ(f.inbox->size(), 0u);
  EXPECT_EQ(f.handle->connect_lock()->load(), kConnectLeaving);
  // An input sent through send() goes to the inbox, not the command queue.
  while (f.rx.try_pop()) {
  }
  // The loop above removed the earlier commands, so anything found in the queue afterwards could
  // only be this input.
  f.handle->send(cmd::Share{input(K::Click, 3)});
  EXPECT_EQ(f.inbox->size(), 1u);
  EXPECT_FALSE(f.rx.try_pop());
}

// These texts are meant for the log, so a new command needs a row here that shows it gives away no
// names, codes or answers. Some payloads are hidden even where they look harmless, such as the
// camera number 42.
TEST(CommandForms, HideEverythingButFlagsIdsAndRounds) {
  const auto round = proto::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  // An empty display name gives the same text as a set one, so the log does not even tell whether
  // there is a name. A consent answer shows its round but not the yes or no.
  const std::pair<EngineCommand, std::string> cases[] = {
      {cmd::SetMuted{true}, "SetMuted(true)"},
      {cmd::LocalSpeaking{false}, "LocalSpeaking(false)"},
      {cmd::SetCamera{true}, "SetCamera(true)"},
      {cmd::CameraChanged{42}, "CameraChanged(..)"},
      {cmd::SetDisplayName{"Ada Lovelace"}, "SetDisplayName(<redacted:display-name>)"},
      {cmd::SetDisplayName{""}, "SetDisplayName(<redacted:display-name>)"},
      {cmd::SetOvidraIdentity{"a1_x"}, "SetOvidraIdentity([redacted])"},
      {cmd::React{"x"}, "React([redacted])"},
      {cmd::ShareContact{"p", "code"}, "ShareContact([redacted])"},
      {cmd::RequestDoorOffer{"abc", 3}, "RequestDoorOffer(abc)"},
      {cmd::RespondDoorChallenge{"abc", "secret", 4}, "RespondDoorChallenge(abc, [redacted])"},
      {cmd::RespondRecordingConsent{true, round},
       "RespondRecordingConsent(0f0e0d0c-0b0a-4908-8706-050403020100, <redacted>)"},
      {cmd::StopRecordingConsent{round}, "StopRecordingConsent(0f0e0d0c-0b0a-4908-8706-050403020100)"},
      {cmd::RememberContact{"i", "n"}, "RememberContact([redacted])"},
      {cmd::StartRecordingConsent{}, "StartRecordingConsent"},
      {cmd::RetrySignaling{}, "RetrySignaling"},
      {cmd::NetworkChanged{}, "NetworkChanged"},
      {cmd::Leave{}, "Leave"},
      {cmd::Share{share::Begin{5}}, "Share(..)"},
      {cmd::Chat{}, "Chat(..)"},
      {cmd::Files{}, "Files(..)"},
      {cmd::Annotation{}, "Annotation(..)"},
  };
  for (const auto& [command, form] : cases) EXPECT_EQ(debug_text(command), form);
  EXPECT_EQ(debug_text(CallEnd::fatal(Failure::room_full())), "CallFatal(RoomFull)");
  EXPECT_EQ(debug_text(CallEnd::fatal(Failure::forced_relay_invalid(core::TurnConfigError::UrlScheme))),
            "CallFatal(ForcedRelayInvalid(UrlScheme))");
}

TEST(LocalMedia, HoldsFollowMutedAndCustomizing) {
  auto track = std::make_shared<FakeTrack>("a", 0);
  LocalMedia m(LocalMedia::new_shared(true), track);
  auto word = [&] { return m.audio().mic_hold.word(); };
  // The word holds two counters: the generation in the upper 32 bits and the number of current
  // holds in the lower 32. gen(2, 1) is the second hold ever taken, still in place.
  const auto gen = [](std::uint64_t g, std::uint64_t c) { return (g << 32) | c; };
  // Starting muted already counts as the first hold, before any setter is called.
  EXPECT_EQ(word(), gen(1, 1));
  m.set_muted(false);
  // A release lowers only the count. The generation stays at 1 and rises with the next hold, so a
  // reader can tell a new hold from the one before.
  EXPECT_EQ(word(), gen(1, 0));
  EXPECT_TRUE(track->enabled());
  m.set_muted(true);
  EXPECT_EQ(word(), gen(2, 1));
  m.set_customizing(true);  // already held: no second hold
  EXPECT_EQ(word(), gen(2, 1));
  m.set_customizing(false);  // still muted: nothing released
  EXPECT_EQ(word(), gen(2, 1));
  m.set_muted(false);
  // Muting and customizing share one hold, which is released once neither asks for it any more.
  EXPECT_EQ(word(), gen(2, 0));
  m.stop();
  EXPECT_EQ(word(), SourceHold::kClosed);
  // Closed is final: a mute and unmute after the stop neither reopens the word nor switches the
  // track on again.
  m.set_muted(true);
  m.set_muted(false);
  EXPECT_EQ(word(), SourceHold::kClosed);
  EXPECT_FALSE(track->enabled());
  // Stopping twice is allowed, and the stop closes the camera gate as well, although no camera
  // track was ever set.
  m.stop();
  EXPECT_TRUE(m.camera_gate.flags().closed);
}

// A camera track that remembers every switch it was given.
class SwitchLog final : public rtc::LocalTrack {
 public:
  std::string debug_text() const override { return "SwitchLog"; }
  const std::string& id() const override { return id_; }
  std::uint8_t kind() const override { return 1; }
  // The last switch told counts, and a track that was told nothing is off.
  bool enabled() const override { return !told.empty() && told.back(); }
  bool set_enabled(bool on) override {
    told.push_back(on);
    return true;
  }
  // Repeated values are kept too, so a test sees each call and not just each change.
  std::vector<bool> told;

 private:
  std::string id_ = "qev-video-0";
};

// Two switches decide together whether the camera track sends: the application's own on/off and
// the gate, which holds it back. Customizing holds it back as well. The track is told true only
// when the video is on and nothing holds it.
TEST(LocalMedia, TheApplicationsVideoSwitchAndGate) {
  enum Op { On, Off, Hold, Open, Customize, Uncustomize, Stop };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // Counts changes of the application's switch, not of the gate: On, Hold, Open, Off ends at 2.
    std::uint64_t revision;
    // The revisions announced through video_notice. A stop that turns the video off raises the
    // revision without a notice, so "stopped" ends at 2 having announced only 1.
    std::vector<std::uint64_t> notices;
    // The switches in the order the track got them. For On, Hold, Open, Off these are true, false,
    // true, false; with the video off, each move of the gate tells false again.
    std::vector<bool> told;
    // live follows the application's switch even while the gate is held, and waiting follows the
    // gate. Hold then On therefore gives both as true while the track stays off.
    bool live, waiting;
  };
  const Case cases[] = {
      {"on twice raises the revision once", {On, On}, 1, {1}, {true}, true, false},
      {"off while off does nothing", {Off}, 0, {}, {}, false, false},
      {"opening the gate while off tells false", {Hold, Open}, 0, {}, {false, false}, false, false},
      {"held on and off again",
       {On, Hold, Open, Off},
       2,
       {1, 2},
       {true, false, true, false},
       false,
       false},
      {"on while held stays back", {Hold, On}, 1, {1}, {false, false}, true, true},
      {"customizing ends, the hold stays",
       {On, Hold, Customize, Uncustomize, Open},
       1,
       {1},
       {true, false, false, false, true},
       true,
       false},
      // The stop itself announces nothing; afterwards neither switch moves.
      {"stopped", {On, Stop, Hold, Open, On}, 2, {1}, {true, false}, false, false},
      {"stopped while held", {Hold, Stop, Open, On}, 0, {}, {false}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh media, since a stop is final and the revision only counts upwards from
    // 0.
    LocalMedia m(LocalMedia::new_shared(false), nullptr);
    auto camera = std::make_shared<SwitchLog>();
    m.camera_track = camera;
    std::vector<std::uint64_t> notices;
    m.video_notice = [&](std::uint64_t revision) { notices.push_back(revision); };
    for (Op op : c.ops) {
      switch (op) {
        case On:
          m.set_video_enabled(true);
          break;
        case Off:
          m.set_video_enabled(false);
          break;
        case Hold:
          m.set_video_gate(true);
          break;
        case Open:
          m.set_video_gate(false);
          break;
        case Customize:
          m.set_customizing(true);
          break;
        case Uncustomize:
          m.set_customizing(false);
          break;
        case Stop:
          m.stop();
          break;
      }
    }
    EXPECT_EQ(m.video_revision(), c.revision);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(camera->told, c.told);
    EXPECT_EQ(m.camera_gate.flags().live, c.live);
    EXPECT_EQ(m.camera_gate.flags().waiting, c.waiting);
  }
}

TEST(LocalMedia, AHoldAtTheLimitsClosesTheWord) {
  SourceHold a;
  // Three holds bring both halves to 3, and the release takes one off the count only: generation
  // 3, count 2.
  for (int i = 0; i < 3; ++i) a.acquire();
  a.release();
  EXPECT_EQ(a.word(), (3ull << 32) | 2);
  SourceHold b;
  b.release();  // a release with no hold taken ends the source
  EXPECT_EQ(b.word(), SourceHold::kClosed);
  // A closed word stays closed, so a later hold cannot bring the source back.
  b.acquire();
  EXPECT_EQ(b.word(), SourceHold::kClosed);
  // The counters are reached through the shared word the capture side reads.
  SourceHold c;
  auto w = std::const_pointer_cast<std::atomic<std::uint64_t>>(c.shared_word());
  // Generation 0xFFFFFFFE with no holds: the next hold would use up the last generation, so it
  // closes the word instead of letting the counter wrap around.
  w->store(0xFFFF'FFFEull << 32);
  c.acquire();
  EXPECT_EQ(c.word(), SourceHold::kClosed);
  SourceHold d;
  // Here the lower half is full. Adding one more hold would carry into the generation, so this
  // closes the word as well.
  std::const_pointer_cast<std::atomic<std::uint64_t>>(d.shared_word())->store(0xFFFF'FFFFull);
  d.acquire();
  EXPECT_EQ(d.word(), SourceHold::kClosed);
}

}  // namespace
}  // namespace qev::engine::testing

namespace qev::engine::testing {
namespace {

// A peer connection that only records which tracks its senders got.
class TrackRecorder final : public rtc::RtcPeer {
 public:
  // The common answer of the calls these tests do not need: an error saying the connection is
  // closed.
  template <class T>
  static rtc::RtcResult<T> refused() {
    return tavro::support::err(rtc::RtcError::closed());
  }
  rtc::RtcTask<rtc::RtcSessionDescription> create_offer(bool) override { co_return refused<rtc::RtcSessionDescription>(); }
  rtc::RtcTask<rtc::RtcSessionDescription> create_answer() override { co_return refused<rtc::RtcSessionDescription>(); }
  rtc::RtcTask<void> set_remote_description(rtc::RtcSessionDescription) override { co_return refused<void>(); }
  rtc::RtcTask<void> rollback() override { co_return refused<void>(); }
  rtc::RtcTask<void> add_ice_candidate(rtc::RtcIceCandidate) override { co_return refused<void>(); }
  rtc::RtcResult<void> restart_ice() override { return refused<void>(); }
  rtc::RtcResult<void> set_configuration(const rtc::IceConfig&) override { return refused<void>(); }
  rtc::SignalingState signaling_state() const override { return {}; }
  rtc::IceConnectionState ice_connection_state() const override { return {}; }
  // Returns the public field, so a test can move the connection to Connected by itself.
  rtc::PeerConnectionState connection_state() const override { return state; }
  rtc::IceGatheringState ice_gathering_state() const override { return {}; }
  rtc::RtcResult<void> open_channel(rtc::ChannelKind) override { return refused<void>(); }
  rtc::DataChannelState channel_state(rtc::ChannelKind) const override { return {}; }
  rtc::RtcResult<std::uint64_t> buffered_amount(rtc::ChannelKind) const override { return refused<std::uint64_t>(); }
  rtc::RtcResult<void> set_low_water(rtc::ChannelKind, std::uint64_t) override { return refused<void>(); }
  tavro::support::Result<void, rtc::ChannelSendError> send(rtc::ChannelKind, std::span<const std::uint8_t>,
                                                           bool) override {
    return tavro::support::err(rtc::ChannelSendError{});
  }
  rtc::RtcResult<rtc::TransceiverHandle> add_track(rtc::AddTrackArgs) override {
    return refused<rtc::TransceiverHandle>();
  }
  std::vector<rtc::TransceiverInfo> transceivers() override { return {}; }
  rtc::RtcResult<void> set_codec_preferences(rtc::TransceiverHandle, std::vector<rtc::CodecCapability>) override {
    return refused<void>();
  }
  rtc::RtcResult<rtc::SenderParameters> sender_parameters(rtc::TransceiverHandle) override {
    return refused<rtc::SenderParameters>();
  }
  rtc::RtcResult<void> set_sender_encodings(rtc::TransceiverHandle, rtc::SenderParameters) override {
    return refused<void>();
  }
  rtc::RtcResult<void> attach_track(rtc::TransceiverHandle handle, std::shared_ptr<rtc::LocalTrack> track) override {
    // Copies the enabled flag at the moment of attaching. The track is shared and may be switched
    // later, so keeping the pointer alone would lose what the peer was given.
    attached.emplace_back(handle, track ? track->enabled() : false);
    return refused<void>();  // a failing add is dropped
  }
  rtc::RtcResult<void> set_sending_track(rtc::TransceiverHandle, std::shared_ptr<rtc::LocalTrack>) override {
    return refused<void>();
  }
  void close() override {}
  rtc::RtcResult<void> set_remote_audio_sink(rtc::TransceiverHandle handle,
                                             std::shared_ptr<rtc::RemoteAudioSink> sink) override {
    // Setting a sink succeeds, unlike most calls here, and the pointer is kept so that a test can
    // check it is the very same sink.
    audio_sinks.emplace_back(handle, std::move(sink));
    return {};
  }
  rtc::RtcResult<void> set_remote_video_sink(rtc::TransceiverHandle handle,
                                             std::shared_ptr<rtc::RemoteVideoSink> sink) override {
    video_sinks.emplace_back(handle, std::move(sink));
    return {};
  }

  std::vector<std::pair<rtc::TransceiverHandle, bool>> attached;
  std::vector<std::pair<rtc::TransceiverHandle, std::shared_ptr<rtc::RemoteAudioSink>>> audio_sinks;
  std::vector<std::pair<rtc::TransceiverHandle, std::shared_ptr<rtc::RemoteVideoSink>>> video_sinks;
  rtc::PeerConnectionState state{};
};

TEST(LocalMedia, ANewPeerGetsTheAudioTrackInItsCurrentSendingState) {
  auto track = std::make_shared<FakeTrack>("qev-audio-0", 0);
  LocalMedia m(LocalMedia::new_shared(true), track);
  TrackRecorder muted, open;
  m.attach_to_peer(muted, 0);
  m.set_muted(false);
  m.attach_to_peer(open, 3);
  // Still false although the track is on by now, because the recorder noted the state at
  // attaching. The handles 0 and 3 are passed through unchanged.
  EXPECT_EQ(muted.attached, (std::vector<std::pair<rtc::TransceiverHandle, bool>>{{0, false}}));
  EXPECT_EQ(open.attached, (std::vector<std::pair<rtc::TransceiverHandle, bool>>{{3, true}}));
  EXPECT_TRUE(track->enabled());
  // Without an audio track there is nothing to attach, and the peer gets no call at all.
  LocalMedia silent(LocalMedia::new_shared(false), nullptr);
  TrackRecorder none;
  silent.attach_to_peer(none, 0);
  EXPECT_TRUE(none.attached.empty());
}

}  // namespace
}  // namespace qev::engine::testing

namespace qev::engine::testing {
namespace {

struct NullAudio final : rtc::RemoteAudioSink {
  void on_audio(rtc::AudioFrame) override {}
};
struct NullVideo final : rtc::RemoteVideoSink {
  void on_frame(media::FrameImage) override {}
};

// The call service's sinks, one per participant and kind, counted.
class CallSinks final : public RemoteAudioSinks, public RemoteVideoSinks {
 public:
  std::shared_ptr<rtc::RemoteAudioSink> audio_sink(std::string_view id) override {
    // Notes kind and participant of each request, so a swapped kind or a second request would show
    // up in the list.
    asked.push_back("audio " + std::string(id));
    return audio;
  }
  std::shared_ptr<rtc::RemoteVideoSink> camera_sink(std::string_view id) override {
    asked.push_back("camera " + std::string(id));
    return camera;
  }
  std::shared_ptr<rtc::RemoteVideoSink> screen_sink(std::string_view id) override {
    asked.push_back("screen " + std::string(id));
    return nullptr;  // no screen wanted: that receiver stays untapped
  }
  // Held as members so that the test can compare them with the sinks that reach the peer.
  std::shared_ptr<rtc::RemoteAudioSink> audio = std::make_shared<NullAudio>();
  std::shared_ptr<rtc::RemoteVideoSink> camera = std::make_shared<NullVideo>();
  std::vector<std::string> asked;
};

TEST(LinkMediaSinks, EachReceiverGetsTheCallsSinkAndTheAudioOneIsTheReceivedAudio) {
  auto sinks = std::make_shared<CallSinks>();
  SessionContext context;
  EXPECT_FALSE(impl::link_media_sinks(context, nullptr));  // nothing given, nothing tapped
  context.remote_audio_sinks = sinks;
  context.remote_video_sinks = sinks;
  auto received = std::make_shared<impl::ReceivedAudio>();
  auto consumers = impl::link_media_sinks(context, received);
  ASSERT_TRUE(consumers);

  TrackRecorder peer;
  // The third argument selects the receiver, 0 for audio, 1 for the camera and 2 for the screen;
  // the fourth is the transceiver handle the sink is set on.
  consumers->attach(peer, "p", 0, 4);
  consumers->attach(peer, "p", 1, 5);
  consumers->attach(peer, "p", 2, 6);
  EXPECT_EQ(sinks->asked, (std::vector<std::string>{"audio p", "camera p", "screen p"}));
  ASSERT_EQ(peer.audio_sinks.size(), 1u);
  EXPECT_EQ(peer.audio_sinks[0].first, 4u);
  EXPECT_EQ(peer.audio_sinks[0].second, sinks->audio);
  // Only the camera's handle 5 appears. The screen was asked for, but its null sink is never set
  // on handle 6.
  ASSERT_EQ(peer.video_sinks.size(), 1u);
  EXPECT_EQ(peer.video_sinks[0].first, 5u);

  // The received audio counts only while the connection is connected.
  EXPECT_FALSE(impl::received_audio_handle(&peer, *received, 3));
  // Nothing but the state changes between the two lookups, so it alone decides whether the audio
  // attached above is given out.
  peer.state = rtc::PeerConnectionState::Connected;
  auto handle = impl::received_audio_handle(&peer, *received, 3);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->same_as(MediaHandle{sinks->audio, nullptr, nullptr, 3}));
  // There is also no handle without a connection, or for a ReceivedAudio to which no sink was ever
  // attached.
  EXPECT_FALSE(impl::received_audio_handle(nullptr, *received, 3));
  EXPECT_FALSE(impl::received_audio_handle(&peer, impl::ReceivedAudio{}, 3));
}

}  // namespace
}  // namespace qev::engine::testing
