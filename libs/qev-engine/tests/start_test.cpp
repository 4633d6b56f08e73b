// Session start: the order of its steps, its errors with their texts, the
// media of a call and of a contact chat, and the first flush.
#include "qev/engine/presence.hpp"
#include "qev/log/capture.hpp"
#include "engine_support.hpp"

namespace qev::engine::testing {
namespace {

// Holds the outcome of a start: start_call sets exactly one of the two fields.
struct Started {
  std::optional<StartedSession> session;
  std::optional<ConfigError> error;
};

// Starts a call with fresh fakes for everything but the connector and the factory. The virtual
// clock is not handed back, so tests using this helper cannot advance time; they check only what
// the start itself produces.
Started start_call(Runtime& rt, SessionConfig config, std::shared_ptr<FakeFactory> factory) {
  auto r = start_call_session(std::move(config), factory, SessionModules::make({}),
                              SessionRuntime{rt.executor(), std::make_shared<VirtualClock>(), seeded_random(1)});
  Started s;
  // The session is moved out of the result, since the caller takes over its handle and its event
  // receiver.
  if (r) s.session.emplace(std::move(r).value());
  else s.error = r.error();
  return s;
}

// The ICE settings are checked first, so a bad setting costs nothing: no track is made and no
// client is connected. Each case spoils one setting of an otherwise usable configuration.
TEST(SessionStart, UnusableIceSettingsFailBeforeAnyKeyOrTrack) {
  struct Case {
    const char* name;
    std::function<void(core::Settings&)> edit;
    std::string text;
  } cases[] = {
      {"nine STUN servers",
       [](core::Settings& s) { s.ice.stun.assign(9, "stun:stun.example.test:3478"); },
       "Es sind höchstens 8 STUN-Server erlaubt."},
      {"forced relay without TURN", [](core::Settings& s) { s.ice.force_relay = true; },
       "TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: TURN URL is missing."},
      {"bad STUN address",
       [](core::Settings& s) {
         // The first address is good, so the 2 in the expected text shows that servers are counted
         // from 1.
         s.ice.stun = {"stun:ok.example.test", "http://x"};
       },
       "STUN-Server 2 ist keine gültige stun:- oder stuns:-Adresse."},
      {"secure STUN address",
       [](core::Settings& s) {
         // The scheme in capitals must still be recognised as stuns: and get its own sentence, not
         // the one for an invalid address.
         s.ice.stun = {"stun:ok.example.test", "STUNS:secure.example.test"};
       },
       "STUN-Server 2 ist eine stuns:-Adresse. Qev unterstützt nur stun:-Adressen."},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory and connector for each case keep the counts below at what this start alone
    // did.
    auto factory = std::make_shared<FakeFactory>();
    auto connector = std::make_shared<FakeConnector>();
    auto config = call_config(connector);
    c.edit(config.settings);
    auto s = start_call(rt, std::move(config), factory);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->kind, ConfigError::Kind::Ice);
    EXPECT_EQ(message(*s.error), c.text);
    // Counts cannot be negative, so a sum of 0 means that neither kind of track was requested.
    EXPECT_EQ(factory->audio_calls + factory->camera_calls, 0);
    EXPECT_EQ(connector->connects(), 0u);
  }
}

TEST(SessionStart, RefusedConnectorGivesTheAddressSentenceAndLeavesNothingRunning) {
  Runtime rt;
  auto factory = std::make_shared<FakeFactory>();
  auto connector = std::make_shared<FakeConnector>();
  // The connector is asked after the tracks are made, so this failure has something to clean up,
  // unlike the ICE errors above.
  connector->refuse(SignalingError::of(signal::SignalingErrorKind::BadServerAddress));
  auto s = start_call(rt, call_config(connector), factory);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(message(*s.error), "Die Adresse des Signaling-Servers ist ungültig.");
  // The tracks made before were released: the audio track no longer sends.
  ASSERT_TRUE(factory->audio);
  EXPECT_FALSE(factory->audio->enabled());
  // Only the factory's own reference is left. A higher count would mean that some part of the
  // failed session still holds the track.
  EXPECT_EQ(factory->audio.use_count(), 1);

  // A malformed room from the real client check gives the same sentence.
  auto real = websocket_connector(rt.executor());
  auto config = call_config(real);
  config.settings.signaling.url = "http://not-a-websocket";
  auto s2 = start_call(rt, std::move(config), std::make_shared<FakeFactory>());
  ASSERT_TRUE(s2.error);
  EXPECT_EQ(message(*s2.error), "Die Adresse des Signaling-Servers ist ungültig.");
  EXPECT_EQ(message(ConfigError::display_name()), "Der Anzeigename ist zu lang.");
}

// A missing camera is no reason to refuse the call. The failure is sent as an event ahead of the
// first state view, so whoever reads the events learns of it before seeing any state.
TEST(SessionStart, CallWithoutCameraStartsAndReportsTheFailureFirst) {
  log::Capture capture;
  Runtime rt;
  auto factory = std::make_shared<FakeFactory>();
  factory->fail_camera = true;
  auto connector = std::make_shared<FakeConnector>();
  auto config = call_config(connector);
  config.start_muted = true;
  auto s = start_call(rt, std::move(config), factory);
  ASSERT_TRUE(s.session);
  // The receiver is moved out, while the handle stays in s.session and is used further down.
  Events events(std::move(s.session->events));
  auto first = events.next();
  ASSERT_TRUE(first);
  auto* failed = std::get_if<ev::FeatureFailed>(&*first);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->area, FailureArea::Camera);
  EXPECT_EQ(failed->reason, FeatureFailureReason::Unavailable);
  auto second = events.next();
  ASSERT_TRUE(second && std::holds_alternative<ev::StateView>(*second));
  const auto& view = *std::get<ev::StateView>(*second).view;
  // The camera failure used up no revision: the first view sent is number 1.
  EXPECT_EQ(view.revision, 1u);
  EXPECT_TRUE(view.muted);
  EXPECT_EQ(view.own_name, "Ada");
  // The view starts at connecting although no notice has arrived from the client yet.
  EXPECT_EQ(view.signaling_view, 2);
  EXPECT_EQ(view.connection, ConnectionSummary::Connecting);
  EXPECT_EQ(view.turn_issue, 255);
  EXPECT_EQ(view.own_id, s.session->handle.participant_id());

  // Started muted: one hold taken, the audio track does not send.
  EXPECT_EQ(s.session->handle.local_media()->audio().mic_hold.word(), (1ull << 32) | 1);
  EXPECT_FALSE(factory->audio->enabled());
  auto warn = capture.events_for("qev_engine::session");
  auto line = std::find_if(warn.begin(), warn.end(), [](const auto& e) {
    return e.message == "a local media source could not be made";
  });
  // This must stop the test on a miss, because the lines below dereference the iterator.
  ASSERT_NE(line, warn.end());
  EXPECT_EQ(line->value("kind"), "Camera");
  // An absent error field becomes an empty string, so the check fails cleanly instead of reading
  // an empty optional.
  EXPECT_NE(line->value("error").value_or("").find("no camera"), std::string::npos);
  // The connector saw the sealed participant with the start's flags.
  auto p = connector->first_participant();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isMuted);
  EXPECT_EQ(p->id, s.session->handle.participant_id());
  // The name leaves the session only in sealed form, marked by this prefix; the plain "Ada"
  // appears in the local view alone.
  EXPECT_TRUE(p->displayName.starts_with("s1:"));
}

// A ready-made track is checked for its kind before use. One of the wrong kind is reported as an
// audio failure, and the call still starts, without any audio track.
TEST(SessionStart, GivenAudioTrackOfTheVideoKindIsNotUsed) {
  log::Capture capture;
  Runtime rt;
  auto factory = std::make_shared<FakeFactory>();
  auto config = call_config(std::make_shared<FakeConnector>());
  config.audio_track = rtc::AudioTrackPair{nullptr, std::make_shared<FakeTrack>("v", 1)};
  auto s = start_call(rt, std::move(config), factory);
  ASSERT_TRUE(s.session);
  Events events(std::move(s.session->events));
  auto failed = events.next_of<ev::FeatureFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->area, FailureArea::Audio);
  // The factory is not asked for a replacement once the given track has been turned down.
  EXPECT_EQ(factory->audio_calls, 0);
  EXPECT_FALSE(s.session->handle.local_media()->audio_track);
  EXPECT_TRUE(capture.contains_message("a local media source could not be made"));
  auto lines = capture.events_for("qev_engine::session");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& e) {
    return e.value("error") == "the track kind does not match the transceiver";
  }));
}

TEST(SessionStart, ContactChatStartsMutedWithoutTracks) {
  Runtime rt;
  auto factory = std::make_shared<FakeFactory>();
  auto connector = std::make_shared<FakeConnector>();
  auto config = call_config(connector);
  // The contact chat overrides the two settings below: although the configuration asks for an open
  // microphone and a camera, the view must show muted and no camera.
  config.contact_chat = true;
  config.start_muted = false;
  config.camera_on = true;
  auto r = start_session(std::move(config), factory,
                         SessionRuntime{rt.executor(), std::make_shared<VirtualClock>(), seeded_random(2)});
  ASSERT_TRUE(r);
  Events events(std::move(r->events));
  // The first event is already the state view. Having no tracks is normal for a contact chat, so
  // no FeatureFailed comes before it.
  auto first = events.next();
  ASSERT_TRUE(first && std::holds_alternative<ev::StateView>(*first));
  const auto& view = *std::get<ev::StateView>(*first).view;
  EXPECT_TRUE(view.muted);
  EXPECT_FALSE(view.camera);
  EXPECT_EQ(factory->audio_calls + factory->camera_calls, 0);
  EXPECT_EQ(r->handle.local_media()->audio().mic_hold.word(), SourceHold::kClosed);
  // The contact chat announces a sealed "chat" presence payload.
  auto p = connector->first_participant();
  ASSERT_TRUE(p);
  auto keys = crypto::RoomKeys::derive(kSecret);
  // Opening needs the room's key and the participant's id. What comes out is not a bare name but a
  // payload that carries the mode as well.
  auto opened = crypto::open_display_name(p->displayName, keys.seal_key, p->id);
  ASSERT_TRUE(opened);
  auto payload = parse_presence_payload(*opened);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->mode, PresenceMode::Chat);
  EXPECT_EQ(payload->name, "Ada");
}

TEST(SessionStart, TurnIssueAndIdentities) {
  Runtime rt;
  auto config = call_config(std::make_shared<FakeConnector>());
  // An incomplete TURN entry is an error only when the relay is forced. Here the session starts
  // and passes the problem on as turn_issue.
  config.settings.ice.turn.username = "user";  // no address, no forced relay: STUN only
  auto a = start_call(rt, std::move(config), std::make_shared<FakeFactory>());
  auto b = start_call(rt, call_config(std::make_shared<FakeConnector>()), std::make_shared<FakeFactory>());
  ASSERT_TRUE(a.session && b.session);
  Events ea(std::move(a.session->events));
  auto view = ea.view_where([](const SessionView&) { return true; });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->turn_issue, 0);  // URL missing
  // A fresh key per session: the same room, different participants.
  EXPECT_NE(a.session->handle.participant_id(), b.session->handle.participant_id());
}

// The identity is announced only if the contact handle in the profile equals the signer's public
// key. Otherwise the session still starts, but without the identity.
TEST(SessionStart, OvidraIdentityOnlyWithTheMatchingContactSigner) {
  Runtime rt;
  auto signer = std::make_shared<const crypto::IdentityKey>(crypto::IdentityKey::generate());
  auto other = crypto::IdentityKey::generate();
  const std::string identity = "a1_" + std::string(32, 'a');
  for (bool matching : {true, false}) {
    SCOPED_TRACE(matching);
    auto connector = std::make_shared<FakeConnector>();
    auto config = call_config(connector);
    config.contact_signer = signer;
    config.settings.profile.ovidra.identity = core::OvidraIdentity::parse(identity).value();
    // The mismatch is made with the public key of a second, equally valid key, so only the
    // comparison with the signer can tell the two runs apart.
    config.settings.profile.ovidra.contact_identity_handle = matching ? signer->public_key() : other.public_key();
    auto s = start_call(rt, std::move(config), std::make_shared<FakeFactory>());
    ASSERT_TRUE(s.session);
    Events events(std::move(s.session->events));
    auto view = events.view_where([](const SessionView&) { return true; });
    ASSERT_TRUE(view);
    EXPECT_EQ(view->own_ovidra_identity.has_value(), matching);
    // The announced participant must agree with the local view: the seed is present exactly when
    // the identity is shown.
    EXPECT_EQ(connector->first_participant()->ovidraSeed.has_value(), matching);
  }
}

}  // namespace
}  // namespace qev::engine::testing
