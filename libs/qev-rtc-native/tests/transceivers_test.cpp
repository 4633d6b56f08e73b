/*
 * Exercises how a connection hands out transceivers, fills them with tracks and configures their
 * senders, over a pair of connections in one process. Adding a track yields a handle that the
 * later calls take, while mids, slots and sender encodings become available through negotiation.
 * The tests therefore check both sides of that step: what is absent or refused before it, and what
 * can be read and set after it. Failed calls are told apart by error kind or fixed text.
 * Placeholder tracks belong to the factory and are shared by its connections, so the state of such
 * a track matters beyond one test step.
 */
#include <gtest/gtest.h>

#include "loopback.hpp"

namespace qev::rtc::native::test {
namespace {

TEST(Transceivers, MediaTracksGetSlotsAndSharedPlaceholders) {
  Loopback pair;
  auto handles = pair.a->add_media_tracks();
  ASSERT_TRUE(handles) << handles.error().debug();
  EXPECT_EQ((*handles)[0], 0u);
  EXPECT_EQ((*handles)[1], 1u);
  EXPECT_EQ((*handles)[2], 2u);

  auto before = pair.a->transceivers();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0].kind, MediaKind::Audio);
  EXPECT_EQ(before[1].kind, MediaKind::Video);
  // The mid and the current direction come out of the offer and answer, so they are absent here,
  // and the lookup by slot finds nothing either.
  EXPECT_FALSE(before[0].mid.has_value());
  EXPECT_FALSE(before[0].current_direction.has_value());
  EXPECT_EQ(before[2].direction, TransceiverDirection::SendRecv);
  EXPECT_FALSE(pair.a->transceiver_for_slot(0).has_value());

  // Sender parameters before negotiation: nothing, without asking the stack.
  auto params = pair.a->sender_parameters((*handles)[1]);
  ASSERT_TRUE(params);
  EXPECT_TRUE(params->encodings.empty());
  EXPECT_EQ(params->degradation_preference, kNoDegradationPreference);
  auto refused = pair.a->set_sender_encodings((*handles)[1], {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fixed_text(), "the sender has no encodings before the first negotiation");

  // A second connection of the factory: the same placeholder tracks.
  auto log = std::make_shared<EventLog>();
  // Made from the same factory and never negotiated: it is there to use the placeholders alongside
  // the first connection, and is closed at the end.
  auto other = pair.make_peer(log);
  ASSERT_TRUE(other->add_media_tracks());
  ASSERT_TRUE(pair.a->add_track(stream_id_for_kind(kTrackCamera)));  // placeholder video index 2 here
  EXPECT_EQ(pair.factory->placeholder_track(true, 2)->id(), "qev-placeholder-video-2");

  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  auto after = pair.a->transceivers();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].mid, std::optional<std::string>("0"));
  EXPECT_EQ(after[1].mid, std::optional<std::string>("1"));
  // The answering side attached nothing, so it only receives.
  EXPECT_EQ(after[0].current_direction, std::optional(TransceiverDirection::SendOnly));
  // Slot and handle are equal for the three media tracks. The camera track added later is the
  // fourth entry in the list, yet slot 3 finds nothing.
  for (std::uint32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(pair.a->transceiver_for_slot(slot), slot);
  EXPECT_FALSE(pair.a->transceiver_for_slot(3).has_value());
  // The answering side sees the offered m-lines in the same slots.
  EXPECT_TRUE(pair.b->transceiver_for_slot(0).has_value());
  EXPECT_TRUE(pair.b->transceiver_for_slot(2).has_value());
  other->close();
}

TEST(Transceivers, BareTransceiverAndClosedConnection) {
  Loopback pair;
  // Gives a direction and no track of its own. The direction travels as a plain byte, hence the
  // cast.
  AddTrackArgs args{{"qev"}, MediaKind::Video, static_cast<std::uint8_t>(TransceiverDirection::RecvOnly)};
  auto handle = pair.a->add_track(args);
  ASSERT_TRUE(handle);
  auto list = pair.a->transceivers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].direction, TransceiverDirection::RecvOnly);
  // The stack puts a track of that kind on the unused transceiver instead of
  // making a new one: refused, and the list stays as it was.
  auto reused = pair.a->add_track(stream_id_for_kind(kTrackCamera));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().fixed_text(), "the engine did not create a transceiver (add_track reused one)");
  EXPECT_EQ(pair.a->transceivers().size(), 1u);
  // An audio track still gets a transceiver of its own.
  auto mic = pair.a->add_track(stream_id_for_kind(kTrackMicrophone));
  ASSERT_TRUE(mic);
  // The refused camera track used up no handle: the microphone gets 1, directly after the first
  // transceiver's 0.
  EXPECT_EQ(*mic, 1u);

  EXPECT_EQ(pair.a->sender_parameters(77).error().kind(), RtcErrorKind::UnknownTransceiver);
  // From here the same arguments that worked before give Closed. The list is emptied as well, so
  // handles and slots from before the close lead nowhere.
  pair.a->close();
  EXPECT_TRUE(pair.a->transceivers().empty());
  EXPECT_EQ(pair.a->add_track(args).error().kind(), RtcErrorKind::Closed);
  EXPECT_EQ(pair.a->attach_track(*handle, pair.factory->placeholder_track(true, 0)).error().kind(),
            RtcErrorKind::Closed);
  EXPECT_FALSE(pair.a->transceiver_for_slot(0).has_value());
}

TEST(Transceivers, CodecPreferencesOnlyForVideoAndOfferedCodecs) {
  Loopback pair;
  auto handles = pair.a->add_media_tracks();
  ASSERT_TRUE(handles);
  auto caps = pair.factory->sender_capabilities(MediaKind::Video);
  ASSERT_FALSE(caps.empty());

  // The capabilities are valid video codecs, so the kind of the transceiver is the one thing that
  // can be refused here.
  auto audio = pair.a->set_codec_preferences((*handles)[0], caps);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().kind(), RtcErrorKind::InvalidArgument);
  EXPECT_EQ(audio.error().fixed_text(), "codec preferences are for video transceivers");

  CodecCapability unknown{"video/NOPE", std::nullopt, 90000u, std::nullopt};
  auto bad = pair.a->set_codec_preferences((*handles)[1], {unknown});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RtcErrorKind::CodecNotInCapabilities);

  // Preferring the last offered codec puts it first in the offer.
  const auto preferred = prefer_codec(caps, *video_codec_from_mime(caps.back().mime_type));
  auto ok = pair.a->set_codec_preferences((*handles)[1], preferred);
  EXPECT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(pair.a->set_codec_preferences(99, caps).error().kind(), RtcErrorKind::UnknownTransceiver);
}

TEST(Transceivers, AttachChecksOwnerAndKindAndSendingTrackOff) {
  Loopback pair;
  auto handles = pair.a->add_media_tracks();
  ASSERT_TRUE(handles);
  auto mic = pair.factory->create_audio_track("mic");
  ASSERT_TRUE(mic);

  // Handle 1 is a video transceiver and the track is audio, so the kinds clash. The next line uses
  // a valid track with a handle that was never given out.
  EXPECT_EQ(pair.a->attach_track((*handles)[1], mic->track).error().kind(), RtcErrorKind::TrackKindMismatch);
  EXPECT_EQ(pair.a->attach_track(42, mic->track).error().kind(), RtcErrorKind::UnknownTransceiver);

  // A second factory exists just to own a track. Its io_context is never run, as nothing here
  // waits for work on it.
  boost::asio::io_context other_io;
  auto stranger = NativeRtcFactory::create_for_tests(other_io.get_executor(), {{"127.0.0.1"}});
  auto foreign = stranger->create_audio_track("foreign");
  ASSERT_TRUE(foreign);
  // Audio track on an audio transceiver: kind and handle both fit, so the refusal can come only
  // from the track belonging to another factory.
  EXPECT_EQ(pair.a->attach_track((*handles)[0], foreign->track).error().kind(), RtcErrorKind::ForeignHandle);
  EXPECT_EQ(pair.a->set_sending_track((*handles)[0], foreign->track).error().kind(), RtcErrorKind::ForeignHandle);

  // Off while the placeholder is still on the sender: nothing changes.
  auto placeholder = pair.factory->placeholder_track(false, 0);
  // A null track means sending is off. The placeholder is shared between connections, so disabling
  // it here would reach every other sender that carries it.
  ASSERT_TRUE(pair.a->set_sending_track((*handles)[0], nullptr));
  EXPECT_TRUE(placeholder->enabled());

  ASSERT_TRUE(pair.a->attach_track((*handles)[0], mic->track));
  ASSERT_TRUE(pair.a->attach_track((*handles)[0], mic->track));  // again: accepted
  EXPECT_TRUE(mic->track->enabled());
  // With a real track attached, off disables that track itself. The placeholder it replaced must
  // stay enabled.
  ASSERT_TRUE(pair.a->set_sending_track((*handles)[0], nullptr));
  EXPECT_FALSE(mic->track->enabled());
  EXPECT_TRUE(placeholder->enabled());
}

TEST(Transceivers, EncodingsReachTheSenderAfterNegotiation) {
  Loopback pair;
  auto handles = pair.a->add_media_tracks();
  ASSERT_TRUE(handles);
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());

  auto params = pair.a->sender_parameters((*handles)[1]);
  ASSERT_TRUE(params) << params.error().debug();
  // The negotiation made one encoding. Its number is fixed from then on, which the last step of
  // this test relies on.
  ASSERT_EQ(params->encodings.size(), 1u);

  SenderParameters capped;
  // At most 500'000 bits per second and 15 frames per second, with each side of the picture
  // divided by 2.0, so 1280x720 would go out as 640x360.
  capped.encodings = {SenderEncoding{500'000u, 15.0, 2.0, true}};
  capped.degradation_preference = static_cast<std::uint8_t>(DegradationPreference::MaintainResolution);
  auto set = pair.a->set_sender_encodings((*handles)[1], capped);
  ASSERT_TRUE(set) << set.error().debug();
  auto read = pair.a->sender_parameters((*handles)[1]);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->encodings.size(), 1u);
  EXPECT_EQ(read->encodings[0].max_bitrate, capped.encodings[0].max_bitrate);
  EXPECT_EQ(read->encodings[0].max_framerate, capped.encodings[0].max_framerate);
  EXPECT_EQ(read->encodings[0].scale_resolution_down_by, capped.encodings[0].scale_resolution_down_by);
  EXPECT_EQ(read->encodings[0].active, capped.encodings[0].active);
  EXPECT_EQ(read->degradation_preference, capped.degradation_preference);

  // Absent values clear the caps again.
  SenderParameters cleared;
  // An absent value is not "leave as it is" but "no cap": the comparison below expects the limits
  // set before to be gone. Active is set to false in the same call.
  cleared.encodings = {SenderEncoding{std::nullopt, std::nullopt, std::nullopt, false}};
  ASSERT_TRUE(pair.a->set_sender_encodings((*handles)[1], cleared));
  read = pair.a->sender_parameters((*handles)[1]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->encodings, cleared.encodings);
  // No preference given keeps the one set before.
  EXPECT_EQ(read->degradation_preference, capped.degradation_preference);

  SenderParameters two;
  // Two encodings against the negotiated one: the call is refused, whatever the entries contain.
  two.encodings = {SenderEncoding{}, SenderEncoding{}};
  auto count = pair.a->set_sender_encodings((*handles)[1], two);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().fixed_text(), "the number of encodings is what the negotiation made it");
}

}  // namespace
}  // namespace qev::rtc::native::test
