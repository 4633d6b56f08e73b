#pragma once
// Why a session ends, why a start fails, and which local feature failed.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "qev/core/ice_policy.hpp"
#include "qev/rtc/ice_config.hpp"
#include "qev/signal/types.hpp"

namespace qev::engine {

// Why a session cannot go on. The kinds keep this order: the application's
// failure texts and keys follow the ordinal.
enum class FailureKind : std::uint8_t { ForcedRelayInvalid = 0, RoomFull = 1, SignalingRefused = 2 };

struct Failure {
  FailureKind kind = FailureKind::SignalingRefused;
  core::TurnConfigError turn = core::TurnConfigError::UrlMissing;  // ForcedRelayInvalid only

  static Failure room_full() { return {FailureKind::RoomFull, {}}; }
  static Failure signaling_refused() { return {FailureKind::SignalingRefused, {}}; }
  static Failure forced_relay_invalid(core::TurnConfigError e) { return {FailureKind::ForcedRelayInvalid, e}; }
  bool operator==(const Failure& o) const {
    return kind == o.kind && (kind != FailureKind::ForcedRelayInvalid || turn == o.turn);
  }
};
// "RoomFull", "SignalingRefused", "ForcedRelayInvalid(UrlScheme)".
std::string debug_text(const Failure& f);
// "UrlMissing", "UrlScheme", "HostMissing", "UsernameMissing", "CredentialMissing".
std::string_view debug_name(core::TurnConfigError e);

struct CallEnd {
  enum class Kind : std::uint8_t { Left = 0, CallFatal = 1 } kind = Kind::Left;
  Failure failure;  // CallFatal only

  static CallEnd left() { return {}; }
  static CallEnd fatal(Failure f) { return {Kind::CallFatal, f}; }
  bool operator==(const CallEnd& o) const {
    return kind == o.kind && (kind == Kind::Left || failure == o.failure);
  }
};
// "Left", "CallFatal(RoomFull)".
std::string debug_text(const CallEnd& e);

// Why a start failed before anything ran.
struct ConfigError {
  enum class Kind : std::uint8_t { Signaling = 0, Ice = 1, DisplayName = 2 } kind = Kind::Signaling;
  signal::SignalingError signaling;  // Signaling
  rtc::IceConfigError ice;           // Ice

  static ConfigError of_signaling(signal::SignalingError e) { return {Kind::Signaling, e, {}}; }
  static ConfigError of_ice(rtc::IceConfigError e) { return {Kind::Ice, {}, e}; }
  static ConfigError display_name() { return {Kind::DisplayName, {}, {}}; }
};
// The German sentence shown to the user.
std::string message(const ConfigError& e);

// The local feature that failed, and why.
enum class FailureArea : std::uint8_t { Screen = 0, Camera = 1, Audio = 2, File = 3 };
std::string_view text(FailureArea a);  // "Screen", "Camera", "Audio", "File"
enum class FeatureFailureReason : std::uint8_t {
  Denied = 0,
  Unavailable = 1,
  Failed = 2,
  LimitExceeded = 3,
  CurtainUnguaranteed = 4,
};
std::string_view text(FeatureFailureReason r);

}  // namespace qev::engine

template <>
struct fmt::formatter<qev::engine::CallEnd> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::engine::CallEnd& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::engine::debug_text(e), ctx);
  }
};
