// The one reading of QEV_NO_REAL_DEVICES.
#include "qev/media/device_gate.hpp"

#include <cstdlib>

namespace qev::media {
namespace {

constexpr const char* kVar = "QEV_NO_REAL_DEVICES";

class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

// Length of a UTF-8 white-space sequence at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  if (s.size() >= 3 && starts("\xe2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;  // the en quad to the hair space
  return 0;
}

// Length of a UTF-8 white-space sequence ending `s`, or 0.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

const EnvSource& process_env() {
  static const ProcessEnv env;
  return env;
}

bool real_devices_disabled(const EnvSource& env) {
  auto value = env.lookup(kVar);
  if (!value) return false;
  std::string_view v = *value;
  while (std::size_t n = space_at(v)) v.remove_prefix(n);
  while (std::size_t n = space_before_end(v)) v.remove_suffix(n);
  if (v.empty()) return false;
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool real_devices_disabled_env() {
  return real_devices_disabled(process_env());
}

}  // namespace qev::media
