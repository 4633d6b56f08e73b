#include "webrtc/redact.hpp"

#include "qev/core/redact.hpp"

namespace rtc_bridge::impl {
namespace {

// Cut back to a space near the limit, so a token is not split into a part
// the scanner no longer recognises (half an address).
std::size_t cut_point(std::string_view line) {
  constexpr std::size_t kLookBack = 64;
  for (std::size_t i = kMaxLogLine; i > kMaxLogLine - kLookBack; --i)
    if (line[i - 1] == ' ' || line[i - 1] == '\n') return i;
  return kMaxLogLine;
}

}  // namespace

std::string redact_line(std::string_view line) {
  if (line.size() <= kMaxLogLine) return qev::core::redact_for_log(line);
  const std::size_t keep = cut_point(line);
  std::string out = qev::core::redact_for_log(line.substr(0, keep));
  out.append(" <cut ").append(std::to_string(line.size() - keep)).append(" bytes>");
  return out;
}

}  // namespace rtc_bridge::impl
