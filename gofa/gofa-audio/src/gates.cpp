// The environment gates in front of real devices.
#include <cstdlib>
#include <string>

#include "gofa/audio/microphone.hpp"
#include "tavro/support/text.hpp"

namespace gofa::audio {
namespace {

bool exactly_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

bool switches_off(const char* name) {
  const char* raw = std::getenv(name);
  return tavro::support::switch_is_on(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace

HardwareGate hermetic_hardware_gate() {
  if (exactly_one("TAVRO_ALLOW_HARDWARE") && exactly_one("TAVRO_ALLOW_SYSTEM_EFFECTS")) return HardwareGate::Allowed;
  if (std::getenv("TAVRO_HERMETIC") != nullptr) return HardwareGate::Hermetic;
  // Set by scripts/with-temp-home, which every test program runs under.
  if (std::getenv("QEV_TEST_TMP") != nullptr) return HardwareGate::BuildTool;
  return HardwareGate::Allowed;
}

bool real_devices_switched_off() { return switches_off("QEV_NO_REAL_DEVICES") || switches_off("GOFA_NO_REAL_DEVICES"); }

}  // namespace gofa::audio
