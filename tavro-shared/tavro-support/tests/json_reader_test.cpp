// The generic value reader and the nesting pre-scan.
#include "tavro/support/json_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavro::support {
namespace {

using C = JsonErrorClass;

TEST(GenericValueReader, LaterMemberWinsAndErrorsAreClassified) {
  auto v = parse_json_value(R"({"a":1,"a":{"b":[true,null,-2,1.5,18446744073709551616]}})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value()["a"]["b"][0].get<bool>());
  EXPECT_TRUE(v.value()["a"]["b"][2].is_number_integer());
  EXPECT_TRUE(v.value()["a"]["b"][4].is_number_float());
  struct Case {
    std::string_view text;
    C cls;
  };
  const Case cases[] = {{" ", C::Eof}, {"{} x", C::Syntax}, {"[1,", C::Eof}, {"1e999", C::Syntax}, {"-", C::Eof},
                        {"tru", C::Eof}, {"[1 2]", C::Syntax}};
  for (const auto& c : cases) {
    auto r = parse_json_value(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().cls, c.cls) << c.text;
  }
  std::string deep(129, '[');
  auto too_deep = parse_json_value(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().cls, C::Syntax);
}

TEST(NestingPrescan, CountsBracketsOutsideStringsOnly) {
  EXPECT_FALSE(nests_deeper_than(std::string(16, '['), 16));
  EXPECT_TRUE(nests_deeper_than(std::string(17, '{') + "garbage", 16));
  EXPECT_FALSE(nests_deeper_than("\"" + std::string(17, '[') + "\"", 16));
  EXPECT_FALSE(nests_deeper_than("\"\\\"" + std::string(17, '[') + "\"", 16));
  EXPECT_FALSE(nests_deeper_than("]]]]" + std::string(16, '['), 16));
  EXPECT_TRUE(nests_deeper_than("[]" + std::string(17, '['), 16));
}

}  // namespace
}  // namespace tavro::support
