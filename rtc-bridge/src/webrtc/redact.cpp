#include "webrtc/redact.hpp"

#include <string>

#include "qev/core/redact.hpp"

namespace rtc_bridge::impl {
namespace {

// Cut back to a space near the limit, so a token is not split into a part
// the scanner no longer recognises (half an address).
std::size_t cut_point(std::string_view line, std::size_t limit) {
  constexpr std::size_t kLookBack = 64;
  for (std::size_t i = limit; i > limit - kLookBack; --i)
    if (line[i - 1] == ' ' || line[i - 1] == '\n') return i;
  // Never inside a UTF-8 sequence.
  std::size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) --i;
  return i;
}

std::string cut_note(std::size_t bytes) {
  return " <cut " + std::to_string(bytes) + " bytes>";
}

}  // namespace

std::string redact_line(std::string_view line) {
  // Cut before scanning, which bounds the work; masks can be longer than what
  // they replace, so the scrubbed line is cut again to the limit.
  std::size_t dropped = 0;
  if (line.size() > kMaxLogLine) {
    const std::size_t keep = cut_point(line, kMaxLogLine);
    dropped = line.size() - keep;
    line = line.substr(0, keep);
  }
  std::string out = qev::core::redact_for_log(line);
  if (dropped == 0 && out.size() <= kMaxLogLine) return out;
  // The note's own length depends on the count; the widest count is assumed.
  const std::size_t room = kMaxLogLine - cut_note(dropped + out.size()).size();
  if (out.size() > room) {
    const std::size_t keep = cut_point(out, room);
    dropped += out.size() - keep;
    out.resize(keep);
  }
  return out + cut_note(dropped);
}

}  // namespace rtc_bridge::impl
