// A connection's SCTP encoder stops for good: an upstream RECONFIGURE that
// comes while it stops, after its output task ended and before its pads are
// off, started that task again in the stopped element, and the stop (or the
// last unref of the stack) then waited for it for good.
#include <gtest/gtest.h>

#include "peer_connection/pc_core.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::test {
namespace {

struct Stopping {
  GstPad* src = nullptr;
  bool sent = false;
  bool restarted = false;
};

// The encoder's task says it left: the moment of the stop the event hits.
// A task it started again is let go at once (a flush ends its wait), so that
// the stop ends either way and the test reads what happened.
GstBusSyncReply reconfigure_as_the_task_leaves(GstBus*, GstMessage* message, gpointer data) {
  auto* s = static_cast<Stopping*>(data);
  GstStreamStatusType type;
  GstElement* owner = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    gst_message_parse_stream_status(message, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_LEAVE && !s->sent) {
      s->sent = true;
      gst_pad_send_event(s->src, gst_event_new_reconfigure());
      s->restarted = gst_pad_get_task_state(s->src) == GST_TASK_STARTED;
      if (s->restarted) gst_pad_send_event(s->src, gst_event_new_flush_start());
    }
  }
  return GST_BUS_DROP;
}

TEST(SctpSenderStop, AReconfigureWhileTheEncoderStopsDoesNotStartItAgain) {
  ASSERT_TRUE(impl::ensure_gstreamer());
  GstElement* pipeline = gst_parse_launch("sctpenc name=enc ! fakesink async=false", nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  Stopping stopping{gst_element_get_static_pad(enc, "src")};
  GstBus* bus = gst_element_get_bus(pipeline);
  ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(gst_pad_get_task_state(stopping.src), GST_TASK_STARTED);
  gst_bus_set_sync_handler(bus, reconfigure_as_the_task_leaves, &stopping, nullptr);

  impl::keep_sctp_sender_stopped(pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  EXPECT_TRUE(stopping.sent);
  EXPECT_FALSE(stopping.restarted);
  EXPECT_NE(gst_pad_get_task_state(stopping.src), GST_TASK_STARTED);

  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(stopping.src);
  gst_object_unref(enc);
  gst_object_unref(pipeline);
}

// Whatever left an SCTP encoder's task running after the stop, the stop's
// sweep ends it: the stack's thread bringing the encoder up after the
// pipeline passed it (it keeps the encoder locked until DTLS is up, then
// brings it to the state it read a moment before), or an upstream event
// while the encoder stopped, with nothing holding that event off.
TEST(SctpSenderStop, AnEncoderTaskLeftRunningAfterTheStopIsEnded) {
  ASSERT_TRUE(impl::ensure_gstreamer());
  for (const bool late_start : {true, false}) {
    SCOPED_TRACE(late_start ? "brought up after the stop" : "restarted by an event in the stop");
    GstElement* pipeline = gst_parse_launch("sctpenc name=enc ! fakesink async=false", nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    GstPad* src = gst_element_get_static_pad(enc, "src");
    if (late_start) gst_element_set_locked_state(enc, TRUE);
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (late_start) {
      gst_element_set_locked_state(enc, FALSE);
      ASSERT_EQ(gst_element_set_state(enc, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    } else {
      // What the event leaves: the task restarted, and the pad off. The lock
      // makes the restart land once the pad is off, as in the stop; turning
      // it off waits for the lock, which a task waiting on its queue holds.
      GST_PAD_STREAM_LOCK(src);
      gst_pad_set_active(src, TRUE);
      gst_pad_send_event(src, gst_event_new_reconfigure());
      gst_pad_set_active(src, FALSE);
      GST_PAD_STREAM_UNLOCK(src);
    }
    ASSERT_EQ(gst_pad_get_task_state(src), GST_TASK_STARTED);

    impl::stop_elements_left_running(pipeline);
    const bool ended = gst_pad_get_task_state(src) != GST_TASK_STARTED;
    EXPECT_TRUE(ended);
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(enc, &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);

    gst_object_unref(src);
    gst_object_unref(enc);
    // A task still running would keep this unref waiting for good.
    if (ended) gst_object_unref(pipeline);
  }
}

}  // namespace
}  // namespace rtc_bridge::test
