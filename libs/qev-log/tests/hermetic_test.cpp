// The two readings of TAVRO_HERMETIC side by side.
#include <gtest/gtest.h>

#include "qev/log/hermetic.hpp"

namespace qev::log {
namespace {

// An empty value or "0" counts as present but not as switched on. Case and outer blanks do not
// matter for the off words, yet the whole text is compared, so " 0 1" is on.
TEST(Hermetic, PresenceForTheLogAndTheSwitchForSystemDialogs) {
  struct Case {
    const char* value;  // null: unset
    bool present, on;
  };
  const Case cases[] = {
      {nullptr, false, false}, {"", true, false},    {"0", true, false},   {" FALSE ", true, false},
      {"No", true, false},     {"off", true, false}, {"1", true, true},    {"yes", true, true},
      {"true", true, true},    {"2", true, true},    {" 0 1", true, true}, {"1\xff", true, false},
  };
  for (const Case& c : cases) {
    // A string_view must not be built from a null pointer, so unset becomes nullopt here.
    const std::optional<std::string_view> value =
        c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(hermetic_present(c.value), c.present) << (c.value ? c.value : "unset");
    EXPECT_EQ(hermetic_switched_on(value), c.on) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace qev::log
