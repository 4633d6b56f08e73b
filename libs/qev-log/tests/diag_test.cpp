/*
 * Pins down which field names and values count as plain for diagnostics. Most checks are tables of
 * accepted and refused samples, where a value is judged together with its field name. The last
 * test covers the text checks, one of which panic_fields.cpp applies to the path of a panic
 * location.
 */
#include "qev/log/diag.hpp"

#include <gtest/gtest.h>

namespace {
using namespace qev::log;

TEST(Diag, NumericFieldNames) {
  for (auto n : {"fps", "count", "bytes", "width", "limit", "peers", "budget", "height", "queued", "attempt",
                 "dropped", "retained", "elapsed_ms", "generation", "duration_ms", "connections"}) {
    EXPECT_TRUE(log_field_is_plain(n)) << n;
  }
  // Names must match exactly: "Count" differs only in case, and "elapsed" lacks the _ms of the
  // accepted name.
  for (auto n : {"queue", "Count", "", "port", "elapsed"}) EXPECT_FALSE(log_field_is_plain(n)) << n;
}

TEST(Diag, Vocabulary) {
  struct Case { std::string_view name, value; bool plain; };
  // The two strings straddle the length limit: 48 letters after src_ pass and 49 do not.
  const std::string src49 = "src_" + std::string(49, 'a');
  const std::string src48 = "src_" + std::string(48, 'a');
  // The same word can pass under one name and fail under another: "failed" is plain as a state but
  // not as an error. An hr_ rest of 13 characters is refused, which fits the 12 that the audio
  // bridge keeps. Length alone does not mark a rest as secret-shaped: a 32-letter run of real
  // words passes, while 20 random letters fail, and splitting a code with dashes or underscores
  // does not get it through.
  const Case cases[] = {
      {"state", "failed", true}, {"state", "Failed", false}, {"area", "camera", true}, {"area", "video", false},
      {"state", "haveLocalOffer", true}, {"state", "source-proof-failed", true},
      {"state", "hr_8007000e", true}, {"state", "hr_", false}, {"state", "hr_1234567890abc", false},
      {"state", "hr_8007 000e", false}, {"state", "hr_-80-", true},
      {"state", "src_audio_device_core_win_cc_123", true}, {"state", "src_Audio", false},
      {"state", src48, true}, {"state", src49, false},
      {"state", "stop_capture-device-lost", true}, {"state", "stop_", false}, {"state", "start_timeout", true},
      {"state", "start_x_y", false},
      // Secret-shaped rests of the patterns: a participant id or token, a
      // UUID, invite codes bare and grouped, a random token.
      {"state", "src_46e9e00b0a3a416281c807c6395fd0f5", false},
      {"state", "stop_1f4712db-ea17-4bcf-a596-105139dfd8bf", false},
      {"state", "stop_k7pq-2mxr-bt4w-nz9c-hd66", false},
      {"state", "start_k7pq-2mxr-bt4w", false},
      {"state", "src_k7pq2mxrbt4wnz9chd66", false},
      {"state", "stop_kxpqwmxrbtywnzachdkk", false},
      {"state", "src_k7pq_2mxr_bt4w_nz9c_hd66", false},
      {"state", "stop_x9cmlyzichv2xlhimu8gq", false},
      {"state", "src_audio_device_core_win_cc_1234", true},
      {"state", "stop_screen-capture-unavailable", true},
      {"state", "start_curtain-refuses-monitor", true},
      {"state", "stop_send-data-lost-here", true},
      {"state", "src_webrtcvoiceengineaudioprocessing_cc_12", true},
      {"codec", "mjpeg", true}, {"codec", "h264", false},
      {"remote_type", "relay", true}, {"local_type", "srflx", true}, {"remote_type", "10.0.0.1", false},
      {"error", "failed", false}, {"message", "new", false}, {"event", "selected_pair", true},
      {"event", "switch", true}, {"event", "Switch", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diag_value_is_plain(c.name, c.value), c.plain) << c.name << "=" << c.value;
}

TEST(Diag, TextValidators) {
  EXPECT_FALSE(is_nonempty_text(""));
  EXPECT_FALSE(is_nonempty_text("a\tb"));
  EXPECT_FALSE(is_nonempty_text("a\nb"));
  // DEL is refused like the control characters below the space.
  EXPECT_FALSE(is_nonempty_text("a\x7f"));
  EXPECT_FALSE(is_nonempty_text("a\xc2\x85"));  // U+0085
  // Letters beyond ASCII must pass, or a panic location under such a user folder would be
  // redacted.
  EXPECT_TRUE(is_nonempty_text("C:\\Users\\J\xc3\xbcrgen\\qev"));
  EXPECT_TRUE(is_diag_short_id("ABCdef-12"));
  // Thirteen characters are too many, although letters as such are accepted.
  EXPECT_FALSE(is_diag_short_id("abcdefabcdefa"));
  EXPECT_FALSE(is_diag_name(""));
  EXPECT_FALSE(is_diag_kind("a_b"));
}

}  // namespace
