#include "qev/core/local_state.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace qev::core {
namespace {

using K = SettingsIssueKind;
using test::golden;

TEST(LocalStateDocument, DefaultsAreWrittenExactly) {
  EXPECT_EQ(*LocalState::defaults().serialize(), golden("state-default.json"));
}

TEST(LocalStateDocument, ReadingTable) {
  struct Case {
    std::string_view name;
    std::string_view text;
    SettingsIssues want;
    bool newer = false;
  };
  const Case cases[] = {
      {"empty", "", {{"", K::NotJson}}},
      {"empty object", "{}", {}},
      {"not an object", "\"x\"", {{"", K::ExpectedObject}}},
      {"dx upper bound", R"({"pill": {"placement": {"dx": 32000}}})", {}},
      {"dx too large", R"({"pill": {"placement": {"dx": 32001}}})",
       {{"pill.placement.dx", K::InvalidValue}}},
      {"dx negative", R"({"pill": {"placement": {"dx": -1}}})",
       {{"pill.placement.dx", K::InvalidValue}}},
      {"dx beyond 32 bits", R"({"pill": {"placement": {"dx": 2147483648}}})",
       {{"pill.placement.dx", K::WrongType}}},
      {"dy fractional", R"({"pill": {"placement": {"dy": 1.0}}})",
       {{"pill.placement.dy", K::WrongType}}},
      {"corner case", R"({"pill": {"placement": {"corner": "TopLeft"}}})",
       {{"pill.placement.corner", K::WrongType}}},
      {"monitor with inner line feed", R"({"pill": {"placement": {"monitor": "a\nb"}}})",
       {{"pill.placement.monitor", K::InvalidValue}}},
      {"pill without placement", R"({"pill": {"size": 3}})", {}},
      {"placement not an object", R"({"pill": {"placement": []}})",
       {{"pill.placement", K::ExpectedObject}}},
      {"door not an object", R"({"door": true})", {{"door", K::ExpectedObject}}},
      {"door flag as string", R"({"door": {"enabled": "true"}})", {{"door.enabled", K::WrongType}}},
      {"newer version", R"({"version": 3, "door": {"enabled": true}})",
       {{"version", K::NewerVersion}}, true},
  };
  for (const auto& c : cases) {
    const auto load = LocalState::from_json(c.text);
    EXPECT_EQ(load.issues, c.want) << c.name;
    EXPECT_EQ(load.written_by_newer_version, c.newer) << c.name;
    EXPECT_EQ(load.state.version, 1u) << c.name;
    if (!c.want.empty() && !c.newer) {
      EXPECT_EQ(load.state, LocalState::defaults()) << c.name;
    }
  }
  EXPECT_TRUE(LocalState::from_json(R"({"version": 3, "door": {"enabled": true}})").state.door_enabled);
}

TEST(LocalStateDocument, ValuesTaken) {
  const auto load = LocalState::from_json(R"({
    "pill": {"placement": {"corner": {"bottomRight": null}, "dx": 0, "dy": 32000, "monitor": "HDMI-1\n"}},
    "door": {"enabled": true, "doNotDisturb": true, "extra": 1},
    "note": "hello", "sessionToken": "x"})");
  EXPECT_TRUE(load.issues.empty());
  const LocalState& s = load.state;
  EXPECT_EQ(s.corner, PillCorner::BottomRight);
  EXPECT_EQ(s.dx, 0);
  EXPECT_EQ(s.dy, 32000);
  EXPECT_EQ(s.monitor, "HDMI-1");
  EXPECT_TRUE(s.door_enabled);
  EXPECT_TRUE(s.do_not_disturb);
  EXPECT_EQ(s.extra.size(), 1u);

  const std::string text = *s.serialize();
  EXPECT_NE(text.find("\"doNotDisturb\": true\n  },\n  \"note\": \"hello\"\n}"), std::string::npos);
  const auto back = LocalState::from_json(text);
  EXPECT_TRUE(back.issues.empty());
  EXPECT_EQ(back.state, s);
  EXPECT_EQ(*back.state.serialize(), text);

  for (std::string_view monitor : {"\"   \"", "\"\"", "null"}) {
    LocalState t = s;
    SettingsIssues issues;
    t.apply_patch(nlohmann::json::parse(R"({"pill": {"placement": {"monitor": )" +
                                        std::string(monitor) + "}}}"),
                  issues);
    EXPECT_TRUE(issues.empty());
    EXPECT_EQ(t.monitor, std::nullopt) << monitor;
  }
}

TEST(LocalStateDocument, WriterRepairsTextAndWritesNegativeOffsets) {
  LocalState s;
  s.dx = -5;  // set directly by the store: written as it is
  s.monitor = std::string("Bildschirm \xe2\x82");
  const auto text = s.serialize();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"dx\": -5,"), std::string::npos);
  EXPECT_NE(text->find("\"monitor\": \"Bildschirm \ufffd\""), std::string::npos);
}

}  // namespace
}  // namespace qev::core
