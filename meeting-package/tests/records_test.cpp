/*
 * Reads JSON texts of single records and of lists with the package's record readers and checks the
 * values, or the part of the error message that tells why a text was refused. The helpers at the
 * top run a reader over a whole text, so leftover characters are an error too. Records may be
 * written as objects or as arrays in member order, and the tests cover both forms, along with
 * optional members, number ranges, paths and nesting depth.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "records_read.hpp"

namespace qev::meeting_package {
namespace {

using impl::Reader;

// `f` reads one record, or a list that it keeps whole.
template <class T, class F>
tavro::support::Result<T, DecodeError> read(std::string_view text, F f) {
  // Readers of one record take just the Reader, while list readers also take a Keep. The choice
  // has to be made at compile time, because the call in the other branch would not compile for the
  // given `f`.
  if constexpr (std::is_invocable_v<F, Reader&>)
    return impl::decode_whole<T>(text, f);
  else
    return impl::decode_whole<T>(text, [f](Reader& r) { return f(r, impl::Keep::All); });
}

auto word(std::string_view text) { return read<PortableWord>(text, impl::read_word); }
auto action(std::string_view text) {
  return read<PortableActionItem>(text, impl::read_action_item);
}
// False for a text that was read without error, so a record accepted by mistake fails the test,
// and error() is not called on a good result.
auto contains = [](const auto& result, std::string_view part) {
  return !result.ok() && result.error().message.find(part) != std::string::npos;
};

TEST(PortableWordTest, ConfidenceAndNumbers) {
  auto w = word(R"({"text":"hi","startMs":0,"endMs":480})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value(), (PortableWord{"hi", 0, 480, std::nullopt}));
  // A null confidence gives the same empty value as an absent one.
  EXPECT_FALSE(word(R"({"text":"hi","startMs":0,"endMs":480,"confidence":null})").value().confidence);
  EXPECT_EQ(word(R"({"text":"hi","startMs":0,"endMs":480,"confidence":1})").value().confidence, 1.0f);
  EXPECT_EQ(word(R"({"text":"a","startMs":-5,"endMs":-9})").value().start_ms, -5);  // no ordering check
  // Times cover the whole signed 64-bit range, both ends included.
  EXPECT_EQ(word(R"({"text":"a","startMs":0,"endMs":9223372036854775807})").value().end_ms,
            INT64_MAX);
  EXPECT_EQ(word(R"({"text":"a","startMs":-9223372036854775808,"endMs":0})").value().start_ms,
            INT64_MIN);
  // 1e300 fits a double but not a float, so it is accepted and turns into infinity when narrowed.
  // 1e400 does not even fit a double and is refused.
  auto huge = word(R"({"text":"a","startMs":0,"endMs":0,"confidence":1e300})");
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE(std::isinf(*huge.value().confidence));
  EXPECT_FALSE(word(R"({"text":"a","startMs":0,"endMs":0,"confidence":1e400})").ok());
}

// Times must be written as integers: 1200.0 and 1e3 are whole numbers but still floating point.
// 9223372036854775808 is one above the largest 64-bit value, so it is an invalid value and not an
// invalid type. An array with too few elements reports its length, one with too many reports
// trailing characters.
TEST(PortableWordTest, RefusedValues) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"text":"a","startMs":1200.0,"endMs":0})", "invalid type: floating point"},
      {R"({"text":"a","startMs":1e3,"endMs":0})", "invalid type: floating point"},
      {R"({"text":"a","startMs":"1200","endMs":0})", "invalid type: string"},
      {R"({"text":"a","startMs":0,"endMs":9223372036854775808})", "invalid value: integer"},
      {R"({"text":"a","startMs":null,"endMs":0})", "invalid type: null"},
      {R"({"text":1,"startMs":0,"endMs":0})", "invalid type: integer"},
      {R"({"text":"a","startMs":0})", "missing field `endMs`"},
      {R"({"text":"a","startMs":0,"endMs":1,"startMs":0})", "duplicate field `startMs`"},
      {R"({"text":"a","startMs":0,"endMs":1,})", "trailing comma"},
      {R"(["a",0])", "invalid length 2, expected struct PortableWord with 4 elements"},
      {R"(["a",0,1,0.5,"x"])", "trailing characters"},
      {R"("a")", "expected struct PortableWord"},
      {R"({"text":"a","startMs":0,"endMs":1)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) EXPECT_TRUE(contains(word(c.json), c.message)) << c.json;
}

TEST(PortableWordTest, ArrayFormAndSkippedMembers) {
  EXPECT_EQ(word(R"(["a",1,2])").value(), (PortableWord{"a", 1, 2, std::nullopt}));
  EXPECT_EQ(word(R"(["a",1,2,null])").value(), (PortableWord{"a", 1, 2, std::nullopt}));
  // Unknown members are skipped with all their nested content, and the order of the known ones
  // does not matter.
  EXPECT_EQ(word(R"({"extra":{"x":[1,[2,{"y":[]}]]},"endMs":2,"startMs":1,"text":"a"})").value(),
            (PortableWord{"a", 1, 2, std::nullopt}));
  // A known member twice fails even with equal values.
  EXPECT_TRUE(contains(word(R"({"text":"a","text":"a","startMs":1,"endMs":2})"), "duplicate"));
  // Names are exact: "Text" is skipped, so "text" is missing.
  EXPECT_TRUE(contains(word(R"({"Text":"a","startMs":1,"endMs":2})"), "missing field `text`"));
}

TEST(PortableActionItemTest, DoneIsRequiredAndKindIsExact) {
  EXPECT_TRUE(contains(action(R"({"kind":"task","text":"t","assignee":"a","sourceQuote":"q"})"),
                       "missing field `done`"));
  // Two elements are given but the message says 3: the missing third, the assignee, is optional
  // and passes as absent, so the count stops at `done`, the first required element not found.
  EXPECT_TRUE(contains(action(R"(["task","t"])"),
                       "invalid length 3, expected struct PortableActionItem with 5 elements"));
  EXPECT_EQ(action(R"(["task","t",null,false])").value(),
            (PortableActionItem{PortableActionItemKind::Task, "t", std::nullopt, false, std::nullopt}));
  EXPECT_TRUE(contains(action(R"({"kind":"Task","text":"t","done":true})"),
                       "unknown variant `Task`, expected one of `task`, `decision`"));
  // A kind may also be an object whose one member is the kind's name with the value null. The
  // texts below break this form: a value other than null, two members, an unknown name, or no name
  // at all.
  EXPECT_EQ(action(R"({"kind":{"decision":null},"text":"t","done":true})").value().kind,
            PortableActionItemKind::Decision);
  for (const char* bad : {R"({"decision":1})", R"({"decision":null,"task":null})", R"({"x":null})",
                          "1", "null"})
    EXPECT_FALSE(action(std::string(R"({"text":"t","done":true,"kind":)") + bad + "}").ok()) << bad;
  EXPECT_FALSE(action(R"({"kind":"task","text":"t","done":1})").ok());
}

TEST(PortableListsTest, SegmentsSpeakersScreenshotsContext) {
  // One list may mix object and array records. The third segment puts its confidence and its words
  // in the fifth and sixth places.
  auto segs = read<std::vector<PortableSegment>>(
      R"([{"speakerLabel":"A","startMs":0,"endMs":1,"text":"x","words":null},
          {"speakerLabel":"B","startMs":0,"endMs":1,"text":"y"},
          ["C",0,1,"z",0.5,[]]])",
      impl::read_segments);
  ASSERT_TRUE(segs.ok()) << segs.error().message;
  ASSERT_EQ(segs.value().size(), 3u);
  // Null and absent words both mean that the segment has none recorded, which stays distinct from
  // the empty list of the third segment.
  EXPECT_FALSE(segs.value()[0].words);
  EXPECT_FALSE(segs.value()[1].words);
  ASSERT_TRUE(segs.value()[2].words);
  EXPECT_TRUE(segs.value()[2].words->empty());
  EXPECT_EQ(segs.value()[2].confidence, 0.5f);

  auto shots = [](std::string_view t) {
    return read<std::vector<PortableScreenshot>>(t, impl::read_screenshots);
  };
  EXPECT_TRUE(contains(shots(R"([{"timestampMs":1}])"), "missing field `relativePath`"));
  EXPECT_TRUE(contains(shots(R"([{"relativePath":"a.png"}])"), "missing field `timestampMs`"));
  EXPECT_TRUE(contains(shots(R"([{"timestampMs":1,"relativePath":"a"},])"), "trailing comma"));
  // An empty list has to be written as []; null does not stand for it.
  EXPECT_TRUE(contains(shots("null"), "invalid type: null, expected a sequence"));

  auto ctx = [](std::string_view t) {
    return read<std::vector<PortableContextItem>>(t, impl::read_context_items);
  };
  auto link = ctx(R"([{"kind":"link","timestampMs":3,"source":"chat","externalId":"e1"}])");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link.value()[0].kind, PortableContextItemKind::Link);
  // A link item without a URL is accepted, whereas `externalId` is required for it.
  EXPECT_FALSE(link.value()[0].link_url);
  EXPECT_TRUE(contains(ctx(R"([{"kind":"link","timestampMs":3,"source":"chat"}])"),
                       "missing field `externalId`"));
  // Three elements are given and the fourth is optional, so reading fails at the fifth, after
  // counting 4.
  EXPECT_TRUE(contains(ctx(R"([["file",1,"s"]])"),
                       "invalid length 4, expected struct PortableContextItem with 8 elements"));

  auto speakers = read<std::vector<PortableSpeaker>>(R"([["A","Anna"],{"label":"B","displayName":"Ben","clipPath":"c.wav"}])",
                                                     impl::read_speakers);
  ASSERT_TRUE(speakers.ok());
  EXPECT_EQ(speakers.value()[1].clip_path, "c.wav");
  EXPECT_TRUE(contains(read<std::vector<PortableSpeaker>>(R"([["A"]])", impl::read_speakers),
                       "struct PortableSpeaker with 3 elements"));
}

// The paths a package names inside itself never leave it: a path that climbs
// out or is absolute fails the record, in every member that holds one.
TEST(PortableListsTest, PathsThatLeaveThePackageAreRefused) {
  struct Case {
    std::string_view path;
    bool inside;
  };
  // A part of the path counts as climbing when it is exactly "..", so dots inside names such as
  // "a..b" or "..." are fine. "shots/.." is refused although it leads just back to the top of the
  // package. Backslashes separate parts as slashes do, and a drive letter makes a path absolute
  // even without a slash after it.
  const Case cases[] = {
      {"a.png", true},
      {"shots/a.png", true},
      {"./a.png", true},
      {"a..b/..c/...", true},
      {"", true},
      {"../a.png", false},
      {"..", false},
      {"shots/../../a.png", false},
      {"shots/..", false},
      {"..\\a.png", false},
      {"shots\\..\\..\\a.png", false},
      {"/etc/passwd", false},
      {"\\\\server\\share", false},
      {"C:a.png", false},
      {"c:/a.png", false},
  };
  using Reads = std::function<bool(const std::string&)>;
  // Each function gets the JSON text of the path value, quotes included, and places it in an
  // otherwise valid record, so the path alone decides the outcome. This also lets a bare null be
  // passed in.
  const std::pair<std::string_view, Reads> members[] = {
      {"screenshot relativePath",
       [](const std::string& p) {
         return read<std::vector<PortableScreenshot>>("[[1," + p + "]]", impl::read_screenshots)
             .ok();
       }},
      {"context relativePath",
       [](const std::string& p) {
         return read<std::vector<PortableContextItem>>(
                    R"([{"kind":"file","timestampMs":1,"source":"s",)"
                    R"("externalId":"e","relativePath":)" +
                        p + "}]",
                    impl::read_context_items)
             .ok();
       }},
      {"speaker clipPath",
       [](const std::string& p) {
         return read<std::vector<PortableSpeaker>>("[[\"A\",\"Anna\"," + p + "]]",
                                                   impl::read_speakers)
             .ok();
       }},
  };
  for (const auto& [member, reads] : members) {
    for (const auto& c : cases) {
      std::string quoted = "\"";
      // A backslash must be doubled in JSON to arrive as one. Other characters are copied as they
      // are, so a new case with a quote or a control character would need escaping here as well.
      for (char ch : c.path) quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
      EXPECT_EQ(reads(quoted + "\""), c.inside) << member << ": " << c.path;
    }
    // The path is optional in context items and speakers, where null is accepted. A screenshot
    // requires its path, so that member is left out of this check.
    EXPECT_TRUE(member == "screenshot relativePath" || reads("null")) << member;
  }
  EXPECT_TRUE(
      contains(read<std::vector<PortableScreenshot>>(R"([[5,"../x"]])", impl::read_screenshots),
               "expected a path inside the package"));
}

// The names of the four enumerations, as a manifest writes them.
TEST(PortableEnumerationsTest, TextOfEveryValue) {
  // These are the spellings the readers accept, such as `decision` in the action item tests above,
  // so names and readers have to change together.
  EXPECT_EQ(text(PortableMeetingKind::Meeting), "meeting");
  EXPECT_EQ(text(PortableMeetingKind::Note), "note");
  EXPECT_EQ(text(PortableMeetingStatus::Processing), "processing");
  EXPECT_EQ(text(PortableMeetingStatus::Ready), "ready");
  EXPECT_EQ(text(PortableMeetingStatus::Failed), "failed");
  EXPECT_EQ(text(PortableActionItemKind::Task), "task");
  EXPECT_EQ(text(PortableActionItemKind::Decision), "decision");
  EXPECT_EQ(text(PortableContextItemKind::Text), "text");
  EXPECT_EQ(text(PortableContextItemKind::Link), "link");
  EXPECT_EQ(text(PortableContextItemKind::File), "file");
  EXPECT_EQ(text(PortableContextItemKind::Chat), "chat");
}

TEST(PortableListsTest, ErrorsCarryLineAndColumn) {
  // The fraction in an integer member stands on the second line of the text, and lines are counted
  // from 1.
  auto r = read<std::vector<PortableScreenshot>>("[\n  {\"timestampMs\": 1.5,", impl::read_screenshots);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_GT(r.error().column, 0u);
}

TEST(PortableListsTest, DeepNestingInASkippedMemberIsRefused) {
  // The brackets are balanced and the member is unknown, so nothing but the depth can cause the
  // refusal. Skipped values count towards the limit as well; a reader that called itself once per
  // level could run out of stack on 100,000 of them.
  std::string deep = R"({"text":"a","startMs":0,"endMs":1,"x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  EXPECT_TRUE(contains(word(deep), "recursion limit"));
}

}  // namespace
}  // namespace qev::meeting_package
