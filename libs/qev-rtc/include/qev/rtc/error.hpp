#pragma once
// The one error type of every fallible operation of the RTC interfaces, the
// data channels of the protocol, and the conversion of the media stack's own
// failures. Texts the stack produces may carry addresses and SDP pieces, so an
// error keeps them only after `sanitize_engine_text`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qev::rtc {

// The four data channels of the protocol; the value is the channel's id.
enum class ChannelKind : std::uint8_t { Ctl = 0, Ptr = 1, File = 2, Control = 3 };
inline constexpr ChannelKind kChannelKinds[] = {ChannelKind::Ctl, ChannelKind::Ptr, ChannelKind::File,
                                                ChannelKind::Control};
// "Ctl", "Ptr", "File", "Control" (display and debug form alike).
std::string_view text(ChannelKind kind);
std::optional<ChannelKind> parse_channel_kind(std::string_view name);

enum class ChannelProblem : std::uint8_t { AlreadyOpen = 0, NotOpened = 1 };
// "already opened", "not opened on this connection".
std::string_view text(ChannelProblem problem);
// "AlreadyOpen", "NotOpened".
std::string_view debug_name(ChannelProblem problem);

enum class RtcErrorKind : std::uint8_t {
  Closed = 0,
  InvalidState = 1,
  UnknownTransceiver = 2,
  Channel = 3,
  CodecNotInCapabilities = 4,
  TrackKindMismatch = 5,
  ForeignHandle = 6,
  BadDescription = 7,
  BadCandidate = 8,
  InvalidArgument = 9,
  Engine = 10,
};
// The variant name ("Closed", "InvalidState", ...).
std::string_view text(RtcErrorKind kind);
std::optional<RtcErrorKind> parse_rtc_error_kind(std::string_view name);

// How the stack classified one of its failures.
enum class NativeErrorKind : std::uint8_t { Internal = 0, InvalidSdp = 1, InvalidState = 2 };
std::string_view text(NativeErrorKind kind);

struct NativeError {
  NativeErrorKind kind = NativeErrorKind::Internal;
  std::string message;
};

// Engine texts before an error or a log record keeps them: redacted, control
// characters made spaces, at most 200 characters, trimmed.
std::string sanitize_engine_text(std::string_view text);

class RtcError {
 public:
  // Internal failure with no detail: what a default-made result holds.
  RtcError() : kind_(RtcErrorKind::Engine) {}

  static RtcError closed() { return RtcError(RtcErrorKind::Closed); }
  // `fixed` must be a literal: these texts are never built from outside input.
  static RtcError invalid_state(std::string_view fixed) { return RtcError(RtcErrorKind::InvalidState, fixed); }
  static RtcError unknown_transceiver() { return RtcError(RtcErrorKind::UnknownTransceiver); }
  static RtcError channel(ChannelKind channel, ChannelProblem problem);
  static RtcError codec_not_in_capabilities() { return RtcError(RtcErrorKind::CodecNotInCapabilities); }
  static RtcError track_kind_mismatch() { return RtcError(RtcErrorKind::TrackKindMismatch); }
  static RtcError foreign_handle() { return RtcError(RtcErrorKind::ForeignHandle); }
  static RtcError bad_description() { return RtcError(RtcErrorKind::BadDescription); }
  static RtcError bad_candidate(std::string_view fixed) { return RtcError(RtcErrorKind::BadCandidate, fixed); }
  static RtcError invalid_argument(std::string_view fixed) {
    return RtcError(RtcErrorKind::InvalidArgument, fixed);
  }
  // The text is sanitised here.
  static RtcError engine(std::string_view text);
  static RtcError from_native(const NativeError& error);

  RtcErrorKind kind() const { return kind_; }
  // The payload of InvalidState, BadCandidate and InvalidArgument.
  std::string_view fixed_text() const { return fixed_; }
  ChannelKind channel_kind() const { return channel_; }
  ChannelProblem channel_problem() const { return problem_; }
  // The sanitised detail of Engine.
  const std::string& engine_detail() const { return detail_; }

  // The display text ("the peer connection is closed", ...).
  std::string display() const;
  // The debug form: variant name and payload.
  std::string debug() const;

  bool operator==(const RtcError&) const = default;

 private:
  explicit RtcError(RtcErrorKind kind, std::string_view fixed = {}) : kind_(kind), fixed_(fixed) {}

  RtcErrorKind kind_;
  std::string_view fixed_;
  ChannelKind channel_ = ChannelKind::Ctl;
  ChannelProblem problem_ = ChannelProblem::AlreadyOpen;
  std::string detail_;
};

inline std::string text(const RtcError& error) { return error.display(); }

// The debug quoting of a text: in double quotes, with \" \\ \n \r \t and \u{..}
// escapes for the other control characters.
std::string debug_quote(std::string_view text);

}  // namespace qev::rtc

template <>
struct fmt::formatter<qev::rtc::RtcError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::rtc::RtcError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};
