/*
 * Checks the three JSON helpers on values alone, without a store or files. Containment and key
 * expansion run through tables of JSON texts, and a failing row prints its input; the local state
 * is compared as dumped text, which also fixes the order of its members.
 */
#include <gtest/gtest.h>

#include "qev/app/settings_store/json_value.hpp"

namespace qev::app::settings_store {
namespace {

using nlohmann::json;

TEST(JsonContainedIn, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Containment goes one way, as the first two rows show by swapping sides. Objects may gain
  // members at any depth, also inside an array, but arrays must keep their length, and 1 and 1.0
  // differ in kind.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2})", R"({"a":1})", false},
      {R"([1,2])", R"([1,2,3])", false},
      {R"([1,{"x":1}])", R"([1,{"x":1,"y":2}])", true},
      {"1", "1.0", false},
      {"1", "1", true},
      {"-1", "-1", true},
      {"-1", "1", false},
      {"1.5", "1.5", true},
      {"{}", R"({"a":1})", true},
      {"{}", "[]", false},
      {"null", "null", true},
      {"null", "false", false},
      {R"("a")", R"("a")", true},
      {R"({"a":{"b":null}})", R"({"a":{"b":null,"c":1}})", true},
      {R"({"a":{"b":null}})", R"({"a":{}})", false},
  };
  // Whole numbers compare by sign, not by the integer type they were built with.
  EXPECT_TRUE(json_contained_in(json::parse("10"), json(std::int32_t{10})));
  // Converted to 64 unsigned bits, -1 would equal this number, 2^64 - 1; the sign check in kind_of
  // keeps them apart.
  EXPECT_FALSE(json_contained_in(json(std::int32_t{-1}), json::parse("18446744073709551615")));
  for (const auto& c : cases)
    EXPECT_EQ(json_contained_in(json::parse(c.a), json::parse(c.b)), c.want)
        << c.a << " in " << c.b;
}

TEST(LocalStateValue, MembersAndExtras) {
  core::LocalState state;
  state.dx = -40;
  state.extra["theme"] = "dark";
  state.extra["Zeta"] = 1;
  state.extra["alpha"] = 2;
  state.extra["apiToken"] = "secret";
  state.extra["LastPassword"] = "secret";
  const json value = local_state_value(state);
  // Names sort by byte value, so "Zeta" comes before "alpha". The members the test did not set pin
  // the defaults, and both secret-looking extras must be absent.
  EXPECT_EQ(value.dump(),
            R"({"Zeta":1,"alpha":2,"door":{"doNotDisturb":false,"enabled":false},)"
            R"("pill":{"placement":{"corner":"topRight","dx":-40,"dy":48,"monitor":null}},)"
            R"("theme":"dark","version":1})");
}

TEST(ExpandDottedKeys, Table) {
  struct Case {
    const char* patch;
    const char* want;  // nullptr: refused
  };
  // Objects inside an array keep their dotted names, since only objects nested directly in objects
  // are expanded. In the last row "a" is stored as 1 first, so "a.b" finds a number where it needs
  // a section.
  const Case cases[] = {
      {R"({"share.quality":"motion"})", R"({"share":{"quality":"motion"}})"},
      {R"({"devices.audioIn":"a","devices":{"audioOut":"b"}})",
       R"({"devices":{"audioIn":"a","audioOut":"b"}})"},
      {R"({"profile":{"displayName":null}})", R"({"profile":{"displayName":null}})"},
      {R"({"a":{"b.c":1}})", R"({"a":{"b":{"c":1}}})"},
      {R"({"curtain.custom":[{"x.y":1}]})", R"({"curtain":{"custom":[{"x.y":1}]}})"},
      {R"({"a.":1})", nullptr},
      {R"({".a":1})", nullptr},
      {R"({"a.b":1,"a":{"b":2}})", nullptr},
      {R"({"a":1,"a.b":2})", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<ExpandError> error;
    const json out = expand_dotted_keys(json::parse(c.patch), error);
    if (c.want) {
      EXPECT_FALSE(error) << c.patch;
      EXPECT_EQ(out, json::parse(c.want)) << c.patch;
    } else {
      // Only the error counts for a refused patch; the returned value may be half built.
      EXPECT_TRUE(error) << c.patch;
    }
  }
}

}  // namespace
}  // namespace qev::app::settings_store
