// The generic value reader, the nesting pre-scan, the forms of numbers.
#include "tavro/support/json_reader.hpp"
#include "tavro/support/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tavro::support {
namespace {

using C = JsonErrorClass;

TEST(GenericValueReader, LaterMemberWinsAndErrorsAreClassified) {
  // The last number is 2^64, one more than an unsigned 64-bit integer holds, so it becomes a float
  // while -2 stays an integer.
  auto v = parse_json_value(R"({"a":1,"a":{"b":[true,null,-2,1.5,18446744073709551616]}})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value()["a"]["b"][0].get<bool>());
  EXPECT_TRUE(v.value()["a"]["b"][2].is_number_integer());
  EXPECT_TRUE(v.value()["a"]["b"][4].is_number_float());
  struct Case {
    std::string_view text;
    C cls;
  };
  // Eof means the text stopped where more input could still complete it, as in "tru" or "-".
  // Syntax means that nothing added could help; the complete but too large 1e999 belongs there.
  const Case cases[] = {{" ", C::Eof}, {"{} x", C::Syntax}, {"[1,", C::Eof}, {"1e999", C::Syntax}, {"-", C::Eof},
                        {"tru", C::Eof}, {"[1 2]", C::Syntax}};
  for (const auto& c : cases) {
    auto r = parse_json_value(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().cls, c.cls) << c.text;
  }
  // The brackets are never closed, so a reader without a depth limit would report Eof. Syntax
  // shows that the limit stopped it first.
  std::string deep(129, '[');
  auto too_deep = parse_json_value(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().cls, C::Syntax);
}

TEST(NestingPrescan, CountsBracketsOutsideStringsOnly) {
  EXPECT_FALSE(nests_deeper_than(std::string(16, '['), 16));
  // The scan only counts and does not validate, so the garbage after the brackets changes nothing.
  EXPECT_TRUE(nests_deeper_than(std::string(17, '{') + "garbage", 16));
  EXPECT_FALSE(nests_deeper_than("\"" + std::string(17, '[') + "\"", 16));
  // The escaped quote must not end the string, or the 17 brackets after it would count.
  EXPECT_FALSE(nests_deeper_than("\"\\\"" + std::string(17, '[') + "\"", 16));
  // Closers with nothing open must not wrap an unsigned depth round to a huge number.
  EXPECT_FALSE(nests_deeper_than("]]]]" + std::string(16, '['), 16));
  // The closed pair brings the depth back to zero; the 17 that follow exceed the limit on their
  // own.
  EXPECT_TRUE(nests_deeper_than("[]" + std::string(17, '['), 16));
}

}  // namespace
}  // namespace tavro::support

namespace tavro::support {
namespace {

TEST(FloatMessageText, ShortestDigitsNeverAnExponentWholeNumbersWithFraction) {
  // The digits are the fewest that identify the double, and zeros fill the rest. 2^64 therefore
  // ends in 552000 and not in its exact 551616.
  const std::pair<double, std::string_view> cases[] = {
      {640.0, "640.0"}, {640.5, "640.5"}, {-0.0, "-0.0"},     {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"}, {0.1, "0.1"}, {-12.25, "-12.25"}, {18446744073709551616.0, "18446744073709552000.0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(float_message_text(value), text) << text;
}

TEST(ValueSourceReader, SignedAndFloatNumbersAndTheirRefusals) {
  // The range and the type name are passed in by the caller; the name appears again in the error
  // message.
  auto read_i8 = [](std::string_view text) {
    return run_reader<std::int64_t>(text, [](PullReader& r) { return r.read_signed(-128, 127, "i8"); },
                                    JsonSource::Value);
  };
  EXPECT_EQ(read_i8("-128").value(), -128);
  EXPECT_EQ(read_i8("127").value(), 127);
  EXPECT_EQ(read_i8("128").error().message, "invalid value: integer `128`, expected i8");
  EXPECT_EQ(read_i8("-129").error().message, "invalid value: integer `-129`, expected i8");
  // A number written with a fraction is the wrong type even if its value is whole.
  EXPECT_EQ(read_i8("1.0").error().message, "invalid type: floating point `1.0`, expected i8");
  // The message quotes the string in escaped form, so a line break in the input does not break the
  // message.
  EXPECT_EQ(read_i8("\"a\\n\"").error().message, "invalid type: string \"a\\n\", expected i8");
  EXPECT_EQ(read_i8("[1,").error().cls, JsonErrorClass::Eof);  // syntax before any value
  auto f = run_reader<float>("1e40", [](PullReader& r) { return r.read_f32(); });
  // 1e40 fits a double but exceeds the largest float, about 3.4e38, and so gives infinity instead
  // of an error.
  EXPECT_TRUE(std::isinf(f.value()));
}

TEST(JsonWriterForms, NullsNumbersOfBothWidthsAndGenericValues) {
  JsonWriter w;
  // 0.1f is printed with the shortest digits for a float; widened to a double first it would show
  // a long tail. NaN has no JSON form and becomes null.
  w.begin_array().null().i64(-40).f32_with_fraction(0.1f).f64_with_fraction(30.0).number_or_null(std::nan(""));
  w.value(nlohmann::json::parse(R"({"b":[1,-2,2.5],"a":"ä\u0001"})")).end_array();
  EXPECT_FALSE(w.failed());
  // "a" comes before "b" because nlohmann::json keeps object members sorted by key. The control
  // character is escaped, while "ä" stays as UTF-8.
  EXPECT_EQ(w.take(), "[null,-40,0.1,30.0,null,{\"a\":\"ä\\u0001\",\"b\":[1,-2,2.5]}]");
}

// A secret string reads like any other; skipped strings are still checked,
// and a secret reader's messages never quote a string.
TEST(SecretStringReader, ReadsLikeAStringAndQuotesNothing) {
  constexpr std::string_view kText = R"("k\u00e9y\n\ud83d\ude00\/")";
  auto plain = run_reader<std::string>(kText, [](PullReader& r) { return r.read_string(); });
  auto secret =
      run_reader<ZeroingString>(kText, [](PullReader& r) { return r.read_secret_string(); });
  ASSERT_TRUE(plain.ok() && secret.ok());
  EXPECT_EQ(std::string_view(secret.value()), plain.value());

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"x":"a\qb"})", "invalid escape"},
      {R"({"x":"\udc00"})", "lone leading surrogate in hex escape"},
      {"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"x":"abc)", "EOF while parsing a string"},
  };
  for (const auto& [text, message] : refused) {
    // The value is skipped, not read, so these errors come from the check that runs while
    // skipping.
    auto r = run_reader<bool>(text, [](PullReader& reader) {
      reader.skip_value();
      return true;
    });
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }

  auto quoted = run_reader<bool>(R"("hunter2")", [](PullReader& r) { return r.read_bool(); });
  auto hidden = run_reader<bool>(R"("hunter2")", [](PullReader& r) {
    // Must come before the read, as the message is built when the read fails.
    r.keep_strings_secret();
    return r.read_bool();
  });
  EXPECT_EQ(quoted.error().message, "invalid type: string \"hunter2\", expected a boolean");
  EXPECT_EQ(hidden.error().message, "invalid type: string, expected a boolean");
}

// A failed read is recorded and gives NaN, so the calling loop goes on to its other cases.
float read_float(std::string_view text) {
  auto r = run_reader<float>(text, [](PullReader& reader) { return reader.read_f32(); });
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : std::nanf("");
}

float from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Comparing bits instead of values tells -0 from 0, which == does not.
std::uint32_t bits_of(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// A number reads as the float nearest to its decimal value (ties to even),
// never through a double in between.
TEST(FloatReader, NearestFloatAtTheExtremesAndHalfwayPoints) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  const float above_one = std::nextafter(1.0f, 2.0f);
  struct Case {
    std::string_view text;
    float want;
  };
  // The cases a hair off a halfway point catch double rounding. As a double,
  // 1.000000059604644775390625000000001 is exactly 1 + 2^-24, which then ties down to 1 although
  // the decimal lies above the midpoint. 16777217 is 2^24 + 1, midway between two floats, and goes
  // to the even 16777216.
  const Case cases[] = {
      {"3.4028235e38", kMax},  // what the writer prints for the largest float
      {"-3.4028235e38", -kMax},
      {"340282346638528859811704183484516925440", kMax},
      // Halfway between the largest float and 2^128 rounds to infinity.
      {"3.40282356779733661637539395458142568447e38", kMax},
      {"3.40282356779733661637539395458142568448e38", kInf},
      {"1e39", kInf},
      {"-1e39", -kInf},
      {"1.7976931348623157e308", kInf},
      // 1 + 2^-24 lies halfway between 1 and the next float: ties to even.
      {"1.000000059604644775390625", 1.0f},
      {"1.000000059604644775390625000000001", above_one},
      {"1.000000059604644775390624999999999", 1.0f},
      // 1 + 3 * 2^-24 lies halfway between two floats; the even one is above.
      {"1.000000178813934326171875", std::nextafter(above_one, 2.0f)},
      {"1.17549435e-38", std::numeric_limits<float>::min()},
      {"1.4e-45", kTiny},
      {"-1.4e-45", -kTiny},
      // Half the smallest subnormal rounds to zero, a hair more to it.
      {"7."
       "0064923216240853546186479164495806564013097093825788587853414194489554134293030074331909418"
       "1060791015625e-46",
       0.0f},
      {"7."
       "0064923216240853546186479164495806564013097093825788587853414194489554134293030074331909418"
       "106079101563e-46",
       kTiny},
      {"1e-50", 0.0f},
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"1", 1.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(bits_of(read_float(c.text)), bits_of(c.want)) << c.text;
  // A value too small for a float becomes zero but keeps its sign.
  EXPECT_TRUE(std::signbit(read_float("-1e-50")));
  EXPECT_TRUE(std::signbit(read_float("-0")));
  // Beyond the double range the number is refused, as for every number.
  auto too_big = run_reader<float>("1e400", [](PullReader& r) { return r.read_f32(); });
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "number out of range");
}

// What the writer prints for a finite float reads back to the same float: the
// extremes, both neighbours of every power of two, and a sweep over the bits.
TEST(FloatReader, WriterOutputReadsBackExactly) {
  std::vector<float> values = {std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               from_bits(0x007fffff),  // the largest subnormal
                               0.1f,
                               1.0f / 3.0f};
  // Covers each power of two from the smallest subnormal, 2^-149, to 2^127. The spacing of floats
  // changes at these points, so shortest-digit printing is most easily wrong there.
  for (int e = -149; e <= 127; ++e) {
    const float p = std::ldexp(1.0f, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0f),
                                 std::nextafter(p, std::numeric_limits<float>::max())});
  }
  // Steps through the bit patterns with a clear sign bit, about 53,700 of them; the step keeps the
  // run short.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 31); bits += 40009)
    values.push_back(from_bits(static_cast<std::uint32_t>(bits)));
  // Loops over a copy, because push_back may move the vector's storage during the loop.
  for (float v : std::vector<float>(values)) values.push_back(-v);
  std::size_t wrong = 0;
  for (float v : values) {
    // The sweep also hits patterns for infinity and NaN, which have no number text to read back.
    if (!std::isfinite(v)) continue;
    JsonWriter w;
    w.f32_with_fraction(v);
    const std::string text = w.take();
    const float back = read_float(text);
    // Each mismatch is counted, but only the first five are printed.
    if (bits_of(back) != bits_of(v) && ++wrong <= 5)
      ADD_FAILURE() << text << " read back as " << back;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace tavro::support
