// The description and candidate checks on any text: nothing crashes or grows
// without bound, and whatever the checks accept GStreamer's SDP parser stores
// with the same lines (in each section, in any order), so the check and the
// stack read one document. The first byte picks the check: even for a
// description, odd for a candidate line.
#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdp/sdp_check.hpp"

namespace {

using Sections = std::vector<std::vector<std::string>>;

// Lines per section (the session, then each m-line's), sorted.
Sections sections(std::string_view text) {
  Sections out(1);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 2) == "m=") out.emplace_back();
    if (!line.empty()) out.back().emplace_back(line);
    start = end + 1;
  }
  for (auto& s : out) std::sort(s.begin(), s.end());
  return out;
}

void expect_stored_as_given(const std::string& text) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK || !message) {
    std::fprintf(stderr, "accepted text the stack cannot parse:\n%s\n", text.c_str());
    std::abort();
  }
  gchar* stored = gst_sdp_message_as_text(message);
  const bool same = stored && sections(text) == sections(stored);
  if (!same) {
    std::fprintf(stderr, "accepted:\n%s\n--- the stack stores:\n%s\n", text.c_str(), stored ? stored : "(null)");
    std::abort();
  }
  g_free(stored);
  gst_sdp_message_free(message);
}

constexpr std::string_view kFrame =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text =
      rtc_bridge::impl::up_to_nul({reinterpret_cast<const char*>(data) + 1, size - 1});
  if (data[0] % 2 == 0) {
    if (!rtc_bridge::impl::check_sdp(text)) expect_stored_as_given(std::string(text));
    return 0;
  }
  if (rtc_bridge::impl::check_candidate(text)) return 0;
  // An accepted candidate is also a line the description check accepts.
  std::string_view body = text;
  if (body.substr(0, 2) == "a=") body.remove_prefix(2);
  const std::string sdp = std::string(kFrame) + "a=" + std::string(body) + "\r\n";
  if (auto problem = rtc_bridge::impl::check_sdp(sdp)) {
    std::fprintf(stderr, "candidate accepted alone, refused in a description: %s (%s)\n", problem->line.c_str(),
                 problem->description.c_str());
    std::abort();
  }
  expect_stored_as_given(sdp);
  return 0;
}
