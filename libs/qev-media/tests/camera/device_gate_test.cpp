#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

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

TEST(DeviceGate, LenientAndStrictReadings) {
  struct Case {
    std::optional<std::string> value;
    bool lenient;
    bool strict;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"1", true, true},
      {" 1 ", true, false},
      {"FALSE", false, false},
      {"Off", false, false},
      {"No", false, false},
      {"0", false, false},
      {"yes", true, false},
      {"2", true, false},
      {"\xc2\xa0 off\xe2\x80\x83", false, false},
      {" \t ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    FakeEnv env;
    if (c.value) env.vars["QEV_NO_REAL_DEVICES"] = *c.value;
    EXPECT_EQ(real_devices_disabled(env), c.lenient);
    if (c.value)
      ::setenv("QEV_NO_REAL_DEVICES", c.value->c_str(), 1);
    else
      ::unsetenv("QEV_NO_REAL_DEVICES");
    EXPECT_EQ(real_devices_disabled_env(), c.strict);
    EXPECT_EQ(real_devices_disabled(process_env()), c.lenient);
  }
  ::unsetenv("QEV_NO_REAL_DEVICES");
}

}  // namespace
}  // namespace qev::media
