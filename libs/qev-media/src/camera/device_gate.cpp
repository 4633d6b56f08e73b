// QEV_NO_REAL_DEVICES through the environment the caller gives.
#include "qev/media/device_gate.hpp"

#include <cstdlib>

#include "qev/core/test_mode.hpp"

namespace qev::media {
namespace {

// Decides whether real devices are disabled from a variable looked up through an EnvSource;
// process_env() reads the process environment anew at each lookup, where an unset variable gives
// nullopt and an empty one an empty string.
class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const EnvSource& process_env() {
  static const ProcessEnv env;
  return env;
}

bool real_devices_disabled(const EnvSource& env) {
  return core::no_real_devices(env.lookup(core::kNoRealDevices));
}

bool real_devices_disabled_env() {
  return real_devices_disabled(process_env());
}

}  // namespace qev::media
