/*
 * Pins the exact text made by json_text and write_json_string: member order, layout, numbers and
 * escapes. The same values are printed with different options, so a change in either the pretty or
 * the compact form shows up as a changed string. The two constants below hold the option sets used
 * by several tests; {} stands for the defaults, which are compact and keep the slash.
 */
#include "tavro/graph/json_text.hpp"

#include <gtest/gtest.h>

namespace tavro::graph {
namespace {
using nlohmann::json;
using nlohmann::ordered_json;

constexpr JsonTextOptions kPretty{.pretty = true, .escape_slash = false};
constexpr JsonTextOptions kCompactSlash{.pretty = false, .escape_slash = true};

TEST(JsonText, MembersInByteOrderWhateverTheBuildOrder) {
  // An ordered_json remembers insertion order, so sorted output here must come from the writer and
  // not from the container.
  ordered_json v;
  v["version"] = "0.19.2";
  v["executable"] = "C:\\Qev\\qev.exe";
  EXPECT_EQ(json_text(v, kPretty),
            "{\n  \"executable\": \"C:\\\\Qev\\\\qev.exe\",\n  \"version\": \"0.19.2\"\n}");
  ordered_json keys;
  keys["b"] = 1;
  keys["ab"] = 2;
  keys["a"] = 3;
  keys["B"] = 4;
  // Order goes by byte value: B is 0x42 and comes before a, 0x61, and a comes before ab as its
  // prefix.
  EXPECT_EQ(json_text(keys, {}), R"({"B":4,"a":3,"ab":2,"b":1})");
}

TEST(JsonText, PrettyNestingAndEmptyContainers) {
  // Empty arrays and objects stay on one line even in pretty form.
  EXPECT_EQ(json_text(json{{"list", json::array()}}, kPretty), "{\n  \"list\": []\n}");
  EXPECT_EQ(json_text(json{{"o", json::object()}}, kPretty), "{\n  \"o\": {}\n}");
  const json nested = {{"a", {{"b", json::array({1, json{{"c", nullptr}}})}}}, {"z", true}};
  EXPECT_EQ(json_text(nested, kPretty),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"c\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"z\": true\n"
            "}");
  EXPECT_EQ(json_text(nested, {}), R"({"a":{"b":[1,{"c":null}]},"z":true})");
}

TEST(JsonText, NumbersAsTheLibraryPrintsThem) {
  // The third value is the largest unsigned 64-bit number and would not fit a signed one. Negative
  // zero keeps its sign and its fraction.
  const json v = json::array({0, -7, 18446744073709551615ull, 0.1, 1.5e300, -0.0});
  EXPECT_EQ(json_text(v, {}), "[0,-7,18446744073709551615,0.1,1.5e+300,-0.0]");
}

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string_view name;
    std::string in;
    JsonTextOptions options;
    std::string_view want;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow, so \x01
  // would swallow the d. The length of 10 counts the real characters of the first input. The lone
  // byte 0xff is not valid UTF-8 and comes out as U+FFFD, which is the bytes ef bf bd.
  const Case cases[] = {
      {"controls",
       std::string("a\nb\tc\x01"
                   "d\b\f\r",
                   10),
       {},
       R"("a\nb\tc\u0001d\b\f\r")"},
      {"quote and backslash", "say \"hi\" \\ ok", {}, R"("say \"hi\" \\ ok")"},
      {"unit separator and DEL", "\x1f\x7f", {}, "\"\\u001f\x7f\""},
      {"non-ASCII unchanged", "Grüße €", {}, "\"Grüße €\""},
      {"slash kept", "a/b", {}, R"("a/b")"},
      {"slash escaped", "a/b", kCompactSlash, R"("a\/b")"},
      {"broken UTF-8 replaced",
       "a\xff"
       "b",
       {},
       "\"a\xef\xbf\xbd"
       "b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.in, c.options);
    EXPECT_EQ(out, c.want) << c.name;
  }
  // Slash escaping applies to member names as well as to values.
  EXPECT_EQ(json_text(json{{"k/1", "v/2"}}, kCompactSlash), R"({"k\/1":"v\/2"})");
}

TEST(JsonText, CompactHasNoWhiteSpaceOutsideStrings) {
  // The spaces inside the strings must stay, while the tab turns into the two characters \t.
  const json v = {{"a b", json::array({1, 2, json{{"x", "y z"}}})}, {"t", "\t"}};
  EXPECT_EQ(json_text(v, {}), R"({"a b":[1,2,{"x":"y z"}],"t":"\t"})");
}

}  // namespace
}  // namespace tavro::graph
