#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "qev/core/test_mode.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::media {
namespace {

class FakeEnv final : public EnvSource {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> lookup(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// One rule for every reader: the camera backend locks up exactly when the
// windows and system actions do, and a value that is not text counts as unset
// everywhere.
TEST(DeviceGate, OneReadingOfTheVariable) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"1", true},
      {" 1 ", true},
      {"FALSE", false},
      {"Off", false},
      {"No", false},
      {"0", false},
      {"yes", true},
      {"2", true},
      {"\xc2\xa0 off\xe2\x80\x83", false},
      {" \t ", false},
      {"\xff", false},
      {"1\xc0", false},
      {"yes\xed\xa0\x80", false},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    FakeEnv env;
    if (c.value) env.vars["QEV_NO_REAL_DEVICES"] = *c.value;
    EXPECT_EQ(real_devices_disabled(env), c.disabled);
    EXPECT_EQ(core::no_real_devices(c.value), c.disabled);
    if (c.value)
      ::setenv("QEV_NO_REAL_DEVICES", c.value->c_str(), 1);
    else
      ::unsetenv("QEV_NO_REAL_DEVICES");
    EXPECT_EQ(real_devices_disabled_env(), c.disabled);
    EXPECT_EQ(real_devices_disabled(process_env()), c.disabled);
  }
  ::unsetenv("QEV_NO_REAL_DEVICES");
}

}  // namespace
}  // namespace qev::media
