/*
 * Turns outside SDP and candidate text into objects, or into a parse error. Except for a rollback,
 * input is cut at its first NUL and line-checked before from_stack builds the object; from_stack
 * itself checks nothing. Descriptions also pass through GStreamer's parser and are stored as it
 * writes them back, while candidates stay text.
 */
#include "rtc_bridge/session_description.hpp"

#include <gst/sdp/sdp.h>

#include "sdp/sdp_check.hpp"

namespace rtc_bridge {
namespace {

// Strips trailing characters only: "candidate:1 \r\n" gives "candidate:1", and text made up of
// just these characters gives an empty string.
std::string trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::unique_ptr<SessionDescription> SessionDescription::clone() const {
  return std::unique_ptr<SessionDescription>(new SessionDescription(type_, sdp_));
}

std::unique_ptr<SessionDescription> SessionDescription::from_stack(SdpType type, std::string sdp) {
  return std::unique_ptr<SessionDescription>(new SessionDescription(type, std::move(sdp)));
}

Fallible<std::unique_ptr<SessionDescription>> create_session_description(SdpType type,
                                                                          std::string_view sdp) {
  // A rollback has no body: whatever text comes with it is not read.
  if (type == SdpType::Rollback) return SessionDescription::from_stack(type, {});
  // The copy supplies the terminating NUL that the C parser needs; a string_view does not promise
  // one.
  const std::string text(impl::up_to_nul(sdp));
  if (auto p = impl::check_sdp(text)) return fail_text(sdp_parse_error_text(p->line, p->description));
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK || message == nullptr) {
    // A failed parse can still leave an allocated message behind.
    if (message) gst_sdp_message_free(message);
    return fail_text(sdp_parse_error_text("", "The SDP text could not be parsed."));
  }
  // The returned text is a separate allocation, so both it and the message are freed once copied.
  gchar* serialized = gst_sdp_message_as_text(message);
  std::string out = serialized ? serialized : "";
  g_free(serialized);
  gst_sdp_message_free(message);
  return SessionDescription::from_stack(type, std::move(out));
}

std::shared_ptr<IceCandidate> IceCandidate::from_stack(std::string mid, std::int32_t mline_index,
                                                       std::string candidate) {
  return std::shared_ptr<IceCandidate>(
      new IceCandidate(std::move(mid), mline_index, trim_line_end(candidate)));
}

bool IceCandidate::take() {
  // exchange returns the previous value, so among concurrent callers only the one that flips the
  // flag gets true.
  return !taken_.exchange(true);
}

Fallible<std::shared_ptr<IceCandidate>> create_ice_candidate(std::string_view mid,
                                                             std::int32_t mline_index,
                                                             std::string_view candidate) {
  std::string line = trim_line_end(impl::up_to_nul(candidate));
  if (auto p = impl::check_candidate(line)) return fail_text(sdp_parse_error_text(p->line, p->description));
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  return IceCandidate::from_stack(std::string(impl::up_to_nul(mid)), mline_index, std::move(line));
}

}  // namespace rtc_bridge
