/*
 * Calls the frame commands directly on a FramesState and checks their answers, including the
 * German error texts, and what they leave behind in the hub and the token table. Most tests take
 * state and hub from FramesRuntime, subscribe for one window label and then act under another to
 * see the owner check. The closing test feeds window events in and reads the result from the hub,
 * the tokens and the captured log.
 */
#include <gtest/gtest.h>

#include "frames_fixture.hpp"
#include "qev/app/frames/commands.hpp"
#include "qev/app/frames/ws.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::frames {
namespace {

using testing::FramesRuntime;
using testing::kCam;
const std::string kNotYours = "Dieses Bild gehört zu einem anderen Fenster.";

TEST(FrameCommands, StartValuesWhateverTheEnvironmentSays) {
  // Never run: the state needs an executor, but hello answers without it.
  boost::asio::io_context io;
  for (const char* value : {"websocket", "1", ""}) {
    ::setenv("QEV_FRAME_TRANSPORT", value, 1);
    auto state = make_frames_state(io.get_executor());
    EXPECT_EQ(state->settings().transport, FrameTransport::ProtocolOnly) << value;
    // The second argument is true, yet "ws" stays null, because the transport is protocol only.
    EXPECT_EQ(
        state->hello("main", true),
        R"({"eglFailed":false,"reason":"not-probed","renderer":"webgl2","transport":"protocol","v":1,"ws":null})");
  }
  ::unsetenv("QEV_FRAME_TRANSPORT");
}

TEST(FrameCommands, Subscribe) {
  FramesRuntime rt;
  auto foreign = frame_subscribe(*rt.state, "main", "other", kCam, {32, 32}, 30);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kNotYours);
  auto ok = frame_subscribe(*rt.state, "main", "main", kCam, {32, 32}, 30);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(to_json(*ok).dump(), "{\"id\":" + std::to_string(ok->id) + "}");
  EXPECT_EQ(ok->id, 1u) << "the foreign call made no subscription";
  // One size has an empty side and one is too long. Neither may take up a place, or the count
  // below would reach its limit early.
  for (Size bad : {Size{0, 10}, Size{10, 8193}})
    EXPECT_EQ(frame_subscribe(*rt.state, "main", "main", kCam, bad, 30).error(),
              "Die Bildgröße ist ungültig.");
  // One subscription exists already, so seven more make eight and the ninth is refused.
  for (int i = 1; i < 8; ++i)
    ASSERT_TRUE(frame_subscribe(*rt.state, "main", "main", kCam, {8, 8}, 30).ok());
  EXPECT_EQ(frame_subscribe(*rt.state, "main", "main", kCam, {8, 8}, 30).error(),
            "Zu viele Bildabos.");
}

TEST(FrameCommands, UnsubscribeAndResize) {
  FramesRuntime rt;
  const auto id = frame_subscribe(*rt.state, "main", "main", kCam, {32, 32}, 30)->id;
  EXPECT_EQ(frame_unsubscribe(*rt.state, "other", id).error(), kNotYours);
  EXPECT_TRUE(rt.hub->owner_of(id));
  EXPECT_EQ(frame_resize(*rt.state, "other", id, {8, 8}).error(), kNotYours);
  // Asking for the size it already has is no error.
  EXPECT_TRUE(frame_resize(*rt.state, "main", id, {32, 32}).ok());
  EXPECT_EQ(frame_resize(*rt.state, "main", id, {0, 8}).error(), "Die Bildgröße ist ungültig.");
  EXPECT_TRUE(frame_unsubscribe(*rt.state, "main", id).ok());
  // Unsubscribing an id that is already gone succeeds as well, so a page may repeat the call.
  EXPECT_TRUE(frame_unsubscribe(*rt.state, "main", id).ok());
  // After the end even the former owner gets the text for a foreign subscription, the same as for
  // an unknown id.
  EXPECT_EQ(frame_resize(*rt.state, "main", id, {8, 8}).error(), kNotYours);
  EXPECT_EQ(frame_error_text(media::HubError::UnknownSubscription), kNotYours);
}

TEST(FrameCommands, ClosingAWindowEndsItsSubscriptionsAndToken) {
  FramesRuntime rt;
  log::Capture capture;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(frame_subscribe(*rt.state, "call", "call", kCam, {8, 8}, 30).ok());
  const auto kept = frame_subscribe(*rt.state, "main", "main", kCam, {8, 8}, 30)->id;
  rt.state->tokens()->issue("call");
  // Of the window events only Destroyed may end anything; a close request in particular must leave
  // token and subscriptions alone.
  for (auto other : {WindowEventKind::CloseRequested, WindowEventKind::Focused,
                     WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::Other})
    frames_on_window_closed(*rt.state, "call", other);
  EXPECT_EQ(rt.state->tokens()->snapshot().size(), 1u);
  EXPECT_EQ(rt.hub->unsubscribe_window("nobody"), 0u);

  frames_on_window_closed(*rt.state, "call", WindowEventKind::Destroyed);
  EXPECT_TRUE(rt.state->tokens()->snapshot().empty());
  EXPECT_TRUE(rt.hub->owner_of(kept));
  auto events = capture.events_for("qev::frames");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "a closed window ended its subscriptions");
  // Three is the count for "call"; the subscription of "main" is neither ended nor counted.
  EXPECT_EQ(events[0].field("ended")->as_u64(), 3u);

  // A window without subscriptions adds no log event, so the count stays at one.
  frames_on_window_closed(*rt.state, "empty", WindowEventKind::Destroyed);
  EXPECT_EQ(capture.events_for("qev::frames").size(), 1u);
}

}  // namespace
}  // namespace qev::app::frames
