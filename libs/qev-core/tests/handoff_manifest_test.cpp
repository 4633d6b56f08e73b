/*
 * Checks the validation of the two call manifests, transcript and audio, and of the timestamp and
 * path rules they rely on. The tests start from a manifest that passes, break one thing at a time
 * and look at the first error reported, including the index it carries. Where two things are
 * broken at once, the test fixes which check runs first.
 */
#include "qev/core/handoff_manifest.hpp"

#include <gtest/gtest.h>

namespace qev::core {
namespace {

using ManifestKind = ManifestErrorKind;
// A leap day with a fraction of a second, so the valid manifests also exercise those two parts of
// the timestamp rule.
constexpr std::string_view kTime = "2024-02-29T10:00:00.123Z";

// The records with only the members the checks read.
TranscriptSegment seg(std::int64_t start_ms, std::int64_t end_ms) {
  TranscriptSegment s;
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  return s;
}
CallChatAttachment attachment(std::string path) {
  CallChatAttachment a;
  a.payload_reference = std::move(path);
  return a;
}
CallChatMessage chat(std::uint64_t timestamp_ms, std::string sent_at,
                     std::vector<CallChatAttachment> attachments = {}) {
  CallChatMessage m;
  m.timestamp_ms = timestamp_ms;
  m.sent_at = std::move(sent_at);
  m.attachments = std::move(attachments);
  return m;
}

// Takes either manifest type and turns a validation result into an optional error, so an empty
// value means the manifest passed.
std::optional<ManifestError> first_error(const auto& manifest) {
  auto r = manifest.validate();
  if (r.ok()) return std::nullopt;
  return r.error();
}

// Passes validation while sitting on a limit: the chat message is stamped 60000, exactly the
// duration, so the upper bound is inclusive. Tests change a copy of it.
CallAudioManifest good_audio() {
  CallAudioManifest m;
  m.duration_ms = 60000;
  m.started_at = std::string(kTime);
  m.tracks = {{"audio/track-1.wav", "0123456789abcdef0123456789abcdef", "Ana"},
              {"audio/track-2.wav", "fedcba9876543210fedcba9876543210", "Bo"}};
  m.videos = {{"video/screen-1.mp4", "Ana's screen", std::string(kTime)}};
  m.context_items = {chat(60000, std::string(kTime), {attachment("context/chat/file.pdf")})};
  return m;
}

// Holds two edge cases that must pass: a segment of zero length at 0, and one ending at 1000,
// exactly the duration.
CallTranscriptManifest good_transcript() {
  CallTranscriptManifest m;
  m.format_version = 3;
  m.duration_ms = 1000;
  m.t0_iso = "2024-01-01T00:00:00+01:00";
  m.segments = {seg(0, 0), seg(10, 1000)};
  return m;
}

TEST(Rfc3339, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Day limits follow the leap-year rule: 2000 and 0000 divide by 400 and have a 29 February, 1900
  // does not. Second 60 is accepted as a leap second, 61 is not. T and Z must be upper case, an
  // offset is required and needs its colon, and a decimal point must be followed by digits.
  const Case cases[] = {
      {"2024-01-31T23:59:60Z", true},       {"2000-02-29T00:00:00Z", true},
      {"2024-02-29T00:00:00Z", true},       {"1900-02-29T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},      {"0000-02-29T00:00:00Z", true},
      {"2024-04-31T00:00:00Z", false},      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:61Z", false},      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+23:59", true},  {"2024-01-01T00:00:00+00:60", false},
      {"2024-01-01T00:00:00-00:00", true},  {"2024-01-01T00:00:00.123456789Z", true},
      {"2024-01-01T00:00:00.Z", false},     {"2024-01-01t00:00:00Z", false},
      {"2024-01-01T00:00:00z", false},      {"2024-01-01 00:00:00Z", false},
      {"2024-01-01T00:00:00", false},       {"2024-01-01T00:00:00Zx", false},
      {"2024-01-01T00:00:00+0100", false},  {"2024-1-01T00:00:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_timestamp(c.text), c.want) << c.text;
}

TEST(SafeContextPath, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // A path needs the exact prefix and at least two further parts, none of them empty, a dot or two
  // dots. The last case passes its length of 12 by hand, because a plain literal would end at the
  // zero byte and the character under test would be lost.
  const Case cases[] = {
      {"context/chat/a.pdf", true},   {"context/a/b/c", true},  {"context/a", false},
      {"context", false},             {"context/", false},      {"/context/a/b", false},
      {"context/../b", false},        {"context/a/..", false},  {"context/./b", false},
      {"context//b", false},          {"context/a/b/", false},  {"context/a:b/c", false},
      {"context/a\\b/c", false},      {"files/a/b", false},     {"Context/a/b", false},
      {std::string_view("context/a\0/b", 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_context_path(c.text), c.want) << c.text;
}

TEST(TranscriptManifest, Checks) {
  EXPECT_FALSE(first_error(good_transcript()));
  auto m = good_transcript();
  // A manifest without a version is accepted; only a version that is present and outside the
  // supported range is refused.
  m.format_version.reset();
  EXPECT_FALSE(first_error(m));
  for (std::uint64_t v : {1u, 4u}) {
    m.format_version = v;
    EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::UnsupportedVersion, v}));
  }
  EXPECT_EQ(ManifestError({ManifestKind::UnsupportedVersion, 1}).text(),
            "unsupported transcript manifest version 1");

  // Both the duration and the timestamp are wrong here, and the duration is reported first.
  m = good_transcript();
  m.duration_ms = -1;
  m.t0_iso = "bad";
  EXPECT_EQ(first_error(m)->text(), "duration must be non-negative");
  m.duration_ms = 0;
  // The segments are replaced because the one ending at 1000 would be out of range for a call of
  // length 0, and the manifest has to pass once the timestamp is repaired.
  m.segments = {seg(0, 0)};
  EXPECT_EQ(first_error(m)->text(), "t0Iso must be RFC 3339");
  m.t0_iso = std::string(kTime);
  EXPECT_FALSE(first_error(m));

  // The added segment follows two valid ones, so its zero-based index is 2. It fails in three
  // ways: ending after 1000, starting before 0, and ending before it starts.
  m = good_transcript();
  m.segments.push_back(seg(5, 1001));
  EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::SegmentOutOfRange, 2}));
  EXPECT_EQ(first_error(m)->text(), "segment 2 is outside the call time range");
  m.segments.back() = seg(-1, 5);
  EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::SegmentOutOfRange, 2}));
  m.segments.back() = seg(6, 5);
  EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::SegmentOutOfRange, 2}));

  // The message at 1000 passes and the one at 1001 fails, so index 1 is reported.
  m = good_transcript();
  m.chat_messages =
      std::vector<CallChatMessage>{chat(1000, std::string(kTime)), chat(1001, std::string(kTime))};
  EXPECT_EQ(first_error(m)->text(), "chat message 1 is outside the call time range");
  m.chat_messages->back() = chat(5, "2024-01-01T00:00:00");
  EXPECT_EQ(first_error(m)->text(), "chat message 1 sentAt must be RFC 3339");
  // The first attachment is valid, which shows that later ones are checked too.
  m.chat_messages->back() =
      chat(5, std::string(kTime), {attachment("context/a/b"), attachment("../etc/passwd")});
  EXPECT_EQ(first_error(m)->text(), "attachment path must be a safe relative context path");
}

TEST(AudioManifest, Checks) {
  EXPECT_FALSE(first_error(good_audio()));
  // Audio manifests have their own version range: 3 is refused here although the transcript
  // fixture uses it. The error texts are shared, so they speak of a transcript, and a bad
  // started_at is reported as t0Iso.
  auto m = good_audio();
  m.format_version = 3;
  EXPECT_EQ(first_error(m)->text(), "unsupported transcript manifest version 3");
  m = good_audio();
  m.started_at = "2024-01-01T00:00:00";
  EXPECT_EQ(first_error(m)->text(), "t0Iso must be RFC 3339");

  m = good_audio();
  m.tracks.clear();
  EXPECT_EQ(first_error(m)->text(), "the hand-off must carry 1 to 64 tracks");
  m.tracks.resize(65, good_audio().tracks[0]);
  EXPECT_EQ(first_error(m)->kind, ManifestKind::TrackCount);

  // Exactly 64 tracks and 32 recordings pass; one more recording then fails on the count.
  m = good_audio();
  m.tracks.clear();
  m.videos.clear();
  for (int i = 0; i < 64; ++i)
    m.tracks.push_back({"audio/t" + std::to_string(i) + ".wav", "s", "n"});
  for (int i = 0; i < 32; ++i)
    m.videos.push_back({"video/v" + std::to_string(i) + ".mp4", "n", std::string(kTime)});
  EXPECT_FALSE(first_error(m));
  m.videos.push_back({"video/extra.mp4", "n", std::string(kTime)});
  EXPECT_EQ(first_error(m)->text(), "the hand-off may carry at most 32 screen recordings");

  struct TrackCase {
    std::string_view name;
    CallAudioTrack track;
    bool ok;
  };
  const TrackCase tracks[] = {
      {"inner dots", {"audio/a.b.c.wav", "s", "n"}, true},
      {"upper-case suffix", {"audio/a.WAV", "s", "n"}, false},
      {"name begins with dot", {"audio/.a.wav", "s", "n"}, false},
      {"backslash", {"audio/a\\b.wav", "s", "n"}, false},
      {"colon", {"audio/a:b.wav", "s", "n"}, false},
      {"slash", {"audio/a/b.wav", "s", "n"}, false},
      {"empty name", {"audio/.wav", "s", "n"}, false},
      {"wrong prefix", {"Audio/a.wav", "s", "n"}, false},
      {"same file as track 0", {"audio/track-1.wav", "s", "n"}, false},
      {"blank speaker", {"audio/x.wav", " \t", "n"}, false},
      {"blank name", {"audio/x.wav", "s", "\u3000 "}, false},
  };
  // Each case replaces the second track of a new manifest, so the index is 1 and track 0 remains
  // as the partner for the duplicate file.
  for (const auto& c : tracks) {
    m = good_audio();
    m.tracks[1] = c.track;
    const auto e = first_error(m);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) {
      EXPECT_EQ(*e, (ManifestError{ManifestKind::Track, 1})) << c.name;
      EXPECT_EQ(e->text(), "track 1 is invalid") << c.name;
    }
  }

  m = good_audio();
  m.videos.push_back({"video/screen-1.mp4", "again", std::string(kTime)});
  EXPECT_EQ(first_error(m)->text(), "screen recording 1 is invalid");
  m.videos.back() = {"video/screen-2.mp4", "n", "2024-01-01T00:00:00"};
  EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::ScreenRecording, 1}));
  m.videos.back() = {"audio/track-1.wav", "n", std::string(kTime)};
  EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::ScreenRecording, 1}));
  // Tracks and recordings are only compared among themselves.
  m = good_audio();
  m.videos[0].file = "video/track-1.mp4";
  EXPECT_FALSE(first_error(m));

  m = good_audio();
  m.context_items[0].timestamp_ms = 60001;
  EXPECT_EQ(first_error(m), (ManifestError{ManifestKind::ChatMessageOutOfRange, 0}));
}

}  // namespace
}  // namespace qev::core
