/*
 * Checks that a constant table turns enum values into names by position and names back into
 * values, with exact case.
 */
#include "tavro/support/enum_names.hpp"

#include <gtest/gtest.h>

namespace tavro::support {
namespace {

enum class Fruit { Apple, Pear, Plum };
constexpr EnumNames<Fruit, 3> kFruitNames{{"apple", "pear", "plum"}};

TEST(EnumNames, NamesAndValuesRoundTrip) {
  static_assert(kFruitNames.text(Fruit::Pear) == "pear");
  for (auto f : {Fruit::Apple, Fruit::Pear, Fruit::Plum}) EXPECT_EQ(kFruitNames.parse(kFruitNames.text(f)), f);
  // Value 7 lies outside the three entries, so the fallback text is returned.
  EXPECT_EQ(kFruitNames.text(static_cast<Fruit>(7), "unknown"), "unknown");
  EXPECT_FALSE(kFruitNames.parse("Pear"));
  EXPECT_FALSE(kFruitNames.parse(""));
  EXPECT_EQ(kFruitNames.size(), 3u);
}

}  // namespace
}  // namespace tavro::support
