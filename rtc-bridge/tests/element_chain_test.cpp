// Chains made without a launch text: the settings read as a launch text
// reads them, the encoder's chain carries frames, and a chain that cannot be
// made says why.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "codecs/encoder_settings.hpp"
#include "gst/element_chain.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::test {
namespace {

using impl::ChainHolder;
using impl::ElementSpec;

// Drives make_chain from both sides: one chain is built as a bin, linked to an appsink inside a
// pipeline and fed raw frames until an RTP packet comes out, and a table of broken chains must
// each give null and a telling error. ensure_gstreamer comes first in both tests, before anything
// creates an element.
TEST(ElementChain, TheEncodersChainReadsItsSettingsAndCarriesFrames) {
  ASSERT_TRUE(impl::ensure_gstreamer());
  ElementSpec encoder = impl::encoder_settings("vp8enc", 250000);
  // The name is what lets gst_bin_get_by_name find the encoder inside the finished bin.
  encoder.name = "enc";
  std::string error;
  GstElement* bin =
      impl::make_chain({ElementSpec("appsrc", "src", {{"format", "time"}}), {"videoconvert"},
                        encoder, {"rtpvp8pay", "pay", {{"mtu", "1200"}, {"pt", "96"}}},
                        impl::caps_filter("application/x-rtp,media=video,payload=96")},
                       ChainHolder::Bin, error);
  ASSERT_NE(bin, nullptr) << error;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Without sync the sink hands packets over as they arrive instead of holding them to their
  // timestamps on the clock.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), bin, sink, nullptr);
  ASSERT_TRUE(gst_element_link(bin, sink));  // through the bin's "src"

  GstElement* enc = gst_bin_get_by_name(GST_BIN(bin), "enc");
  // The starting values differ from the ones checked below, so a property that was not read cannot
  // pass.
  gint bitrate = 0, end_usage = -1, dropframe = 0;
  g_object_get(enc, "target-bitrate", &bitrate, "end-usage", &end_usage, "dropframe-threshold",
               &dropframe, nullptr);
  EXPECT_EQ(bitrate, 250000);
  EXPECT_EQ(end_usage, 1);  // cbr
  EXPECT_EQ(dropframe, 30);
  gst_object_unref(enc);

  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=10/1");
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  gst_caps_unref(caps);
  // Only failure is ruled out: the change may well be asynchronous, as the sink has no data to
  // preroll on until frames are pushed.
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (int i = 0; i < 3; ++i) {
    // I420 holds a full luma plane and two quarter-size chroma planes: 3072 + 2 * 768 = 4608
    // bytes. Pushing hands the buffer over, so each pass allocates a new one and none is released
    // here.
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr);
    gst_buffer_memset(frame, 0, 128, 64 * 48 * 3 / 2);
    // Timestamps of 0, 100 and 200 ms match the 10/1 framerate in the caps.
    GST_BUFFER_PTS(frame) = i * GST_SECOND / 10;
    GST_BUFFER_DURATION(frame) = GST_SECOND / 10;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), frame), GST_FLOW_OK);
  }
  GstSample* packet = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
  ASSERT_NE(packet, nullptr) << "no RTP packet came out of the chain";
  // The structure belongs to the sample's caps, so it is read before the sample is released.
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(packet), 0);
  EXPECT_STREQ(gst_structure_get_name(s), "application/x-rtp");
  gst_sample_unref(packet);
  // Elements must be back in the NULL state before their last reference goes; the pipeline owns
  // the bin and the sink.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pipeline);
}

TEST(ElementChain, AChainThatCannotBeMadeSaysWhy) {
  ASSERT_TRUE(impl::ensure_gstreamer());
  struct Case {
    const char* what;
    std::vector<ElementSpec> chain;
    // A fragment the error must contain, not the whole message.
    const char* said;
  };
  const Case cases[] = {
      {"a missing element", {{"appsrc"}, {"no-such-element"}}, "no element \"no-such-element\""},
      {"an unknown property", {{"appsrc", {}, {{"no-such-property", "1"}}}}, "no-such-property"},
      {"a value that does not read", {{"vp8enc", {}, {{"end-usage", "fastest"}}}}, "fastest"},
      {"caps that do not read", {impl::caps_filter("video/x-raw,width=(int)wide")}, "caps"},
      {"pads that cannot link", {{"audioconvert"}, {"vp8enc"}}, "cannot link"},
      {"a name used twice", {{"appsrc", "a"}, {"queue", "a"}}, "two elements named \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto holder : {ChainHolder::Bin, ChainHolder::Pipeline}) {
      // Fresh for each attempt, so text left by an earlier case cannot satisfy the search.
      std::string error;
      EXPECT_EQ(impl::make_chain(c.chain, holder, error), nullptr);
      EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
  }
  // A bin's chain must end in a source pad, which the bin shows as its own.
  std::string error;
  // The two elements can link, but appsink ends the chain without a source pad.
  EXPECT_EQ(impl::make_chain({{"appsrc"}, {"appsink"}}, ChainHolder::Bin, error), nullptr);
  EXPECT_NE(error.find("no src pad"), std::string::npos) << error;
}

}  // namespace
}  // namespace rtc_bridge::test
