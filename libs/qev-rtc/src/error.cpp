#include "qev/rtc/error.hpp"

#include <fmt/format.h>

#include "qev/core/redact.hpp"
#include "qev/rtc/enum_names.hpp"
#include "tavro/support/text.hpp"

namespace qev::rtc {
namespace {

constexpr NameTable<ChannelKind, 4> kChannelNames{{
    {ChannelKind::Ctl, "Ctl"},
    {ChannelKind::Ptr, "Ptr"},
    {ChannelKind::File, "File"},
    {ChannelKind::Control, "Control"},
}};

constexpr NameTable<RtcErrorKind, 11> kErrorNames{{
    {RtcErrorKind::Closed, "Closed"},
    {RtcErrorKind::InvalidState, "InvalidState"},
    {RtcErrorKind::UnknownTransceiver, "UnknownTransceiver"},
    {RtcErrorKind::Channel, "Channel"},
    {RtcErrorKind::CodecNotInCapabilities, "CodecNotInCapabilities"},
    {RtcErrorKind::TrackKindMismatch, "TrackKindMismatch"},
    {RtcErrorKind::ForeignHandle, "ForeignHandle"},
    {RtcErrorKind::BadDescription, "BadDescription"},
    {RtcErrorKind::BadCandidate, "BadCandidate"},
    {RtcErrorKind::InvalidArgument, "InvalidArgument"},
    {RtcErrorKind::Engine, "Engine"},
}};

constexpr std::size_t kMaxDetailChars = 200;

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view text(ChannelKind kind) { return name_in(kChannelNames, kind); }
std::optional<ChannelKind> parse_channel_kind(std::string_view name) { return parse_in(kChannelNames, name); }

std::string_view text(ChannelProblem problem) {
  switch (problem) {
    case ChannelProblem::AlreadyOpen: return "already opened";
    case ChannelProblem::NotOpened: return "not opened on this connection";
  }
  return "unknown";
}

std::string_view debug_name(ChannelProblem problem) {
  switch (problem) {
    case ChannelProblem::AlreadyOpen: return "AlreadyOpen";
    case ChannelProblem::NotOpened: return "NotOpened";
  }
  return "unknown";
}

std::string_view text(RtcErrorKind kind) { return name_in(kErrorNames, kind); }
std::optional<RtcErrorKind> parse_rtc_error_kind(std::string_view name) { return parse_in(kErrorNames, name); }

std::string_view text(NativeErrorKind kind) {
  switch (kind) {
    case NativeErrorKind::Internal: return "Internal";
    case NativeErrorKind::InvalidSdp: return "InvalidSdp";
    case NativeErrorKind::InvalidState: return "InvalidState";
  }
  return "unknown";
}

std::string sanitize_engine_text(std::string_view text) {
  const std::string redacted = core::redact_for_log(tavro::support::to_valid_utf8(text));
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < redacted.size() && chars < kMaxDetailChars; ++chars) {
    const auto cp = tavro::support::next_code_point(redacted, pos);
    if (!cp) continue;  // cannot happen after to_valid_utf8
    tavro::support::append_utf8(out, is_control(*cp) ? U' ' : *cp);
  }
  return std::string(tavro::support::trim_white_space(out));
}

RtcError RtcError::channel(ChannelKind channel, ChannelProblem problem) {
  RtcError e(RtcErrorKind::Channel);
  e.channel_ = channel;
  e.problem_ = problem;
  return e;
}

RtcError RtcError::engine(std::string_view text) {
  RtcError e(RtcErrorKind::Engine);
  e.detail_ = sanitize_engine_text(text);
  return e;
}

RtcError RtcError::from_native(const NativeError& error) {
  switch (error.kind) {
    case NativeErrorKind::InvalidSdp: return bad_description();
    case NativeErrorKind::InvalidState: return invalid_state("the engine refuses the call in its present state");
    case NativeErrorKind::Internal: break;
  }
  const std::string lower = ascii_lower(error.message);
  if (lower.find("failed to parse") != std::string::npos ||
      lower.find("parse sessiondescription") != std::string::npos)
    return bad_description();
  return engine(error.message);
}

std::string RtcError::display() const {
  switch (kind_) {
    case RtcErrorKind::Closed: return "the peer connection is closed";
    case RtcErrorKind::InvalidState: return fmt::format("invalid state: {}", fixed_);
    case RtcErrorKind::UnknownTransceiver: return "unknown transceiver";
    case RtcErrorKind::Channel: return fmt::format("data channel {}: {}", text(channel_), text(problem_));
    case RtcErrorKind::CodecNotInCapabilities: return "the codec preference is not among the capabilities";
    case RtcErrorKind::TrackKindMismatch: return "the track kind does not match the transceiver";
    case RtcErrorKind::ForeignHandle: return "the track or source belongs to another engine";
    case RtcErrorKind::BadDescription: return "the session description is not usable";
    case RtcErrorKind::BadCandidate: return fmt::format("the ICE candidate was refused: {}", fixed_);
    case RtcErrorKind::InvalidArgument: return fmt::format("invalid argument: {}", fixed_);
    case RtcErrorKind::Engine: return fmt::format("engine failure: {}", detail_);
  }
  return "unknown error";
}

std::string RtcError::debug() const {
  switch (kind_) {
    case RtcErrorKind::InvalidState:
    case RtcErrorKind::BadCandidate:
    case RtcErrorKind::InvalidArgument: return fmt::format("{}({})", text(kind_), debug_quote(fixed_));
    case RtcErrorKind::Channel:
      return fmt::format("Channel {{ channel: {}, problem: {} }}", text(channel_), debug_name(problem_));
    case RtcErrorKind::Engine: return fmt::format("Engine(EngineDetail({}))", debug_quote(detail_));
    default: return std::string(text(kind_));
  }
}

std::string debug_quote(std::string_view text) { return tavro::support::debug_quote(text); }

}  // namespace qev::rtc
