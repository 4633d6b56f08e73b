// The generic value reader, the nesting pre-scan, the forms of numbers.
#include "tavro/support/json_reader.hpp"
#include "tavro/support/json_writer.hpp"

#include <cmath>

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

namespace tavro::support {
namespace {

TEST(FloatMessageText, ShortestDigitsNeverAnExponentWholeNumbersWithFraction) {
  const std::pair<double, std::string_view> cases[] = {
      {640.0, "640.0"}, {640.5, "640.5"}, {-0.0, "-0.0"},     {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"}, {0.1, "0.1"}, {-12.25, "-12.25"}, {18446744073709551616.0, "18446744073709552000.0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(float_message_text(value), text) << text;
}

TEST(ValueSourceReader, SignedAndFloatNumbersAndTheirRefusals) {
  auto read_i8 = [](std::string_view text) {
    return run_reader<std::int64_t>(text, [](PullReader& r) { return r.read_signed(-128, 127, "i8"); },
                                    JsonSource::Value);
  };
  EXPECT_EQ(read_i8("-128").value(), -128);
  EXPECT_EQ(read_i8("127").value(), 127);
  EXPECT_EQ(read_i8("128").error().message, "invalid value: integer `128`, expected i8");
  EXPECT_EQ(read_i8("-129").error().message, "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(read_i8("1.0").error().message, "invalid type: floating point `1.0`, expected i8");
  EXPECT_EQ(read_i8("\"a\\n\"").error().message, "invalid type: string \"a\\n\", expected i8");
  EXPECT_EQ(read_i8("[1,").error().cls, JsonErrorClass::Eof);  // syntax before any value
  auto f = run_reader<float>("1e40", [](PullReader& r) { return r.read_f32(); });
  EXPECT_TRUE(std::isinf(f.value()));
}

TEST(JsonWriterForms, NullsNumbersOfBothWidthsAndGenericValues) {
  JsonWriter w;
  w.begin_array().null().i64(-40).f32_with_fraction(0.1f).f64_with_fraction(30.0).number_or_null(std::nan(""));
  w.value(nlohmann::json::parse(R"({"b":[1,-2,2.5],"a":"ä\u0001"})")).end_array();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.take(), "[null,-40,0.1,30.0,null,{\"a\":\"ä\\u0001\",\"b\":[1,-2,2.5]}]");
}

}  // namespace
}  // namespace tavro::support
