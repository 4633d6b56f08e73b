#pragma once
// QEV_NO_REAL_DEVICES: the test mode in which no real capture or playback
// device is touched.
#include <optional>
#include <string>
#include <string_view>

namespace qev::media {

class EnvSource {
 public:
  virtual ~EnvSource() = default;
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
};
// The process environment; stateless.
const EnvSource& process_env();

// The one rule of core::no_real_devices over `env`.
bool real_devices_disabled(const EnvSource& env);
// The same rule over the process environment (the camera backend reads it).
bool real_devices_disabled_env();

}  // namespace qev::media
