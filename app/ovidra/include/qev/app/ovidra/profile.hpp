#pragma once
// The Ovidra profile: a ready capture's identity saved under the contact
// identity (for no call, or for the call that is still the one the capture
// belonged to), or the onboarding postponed.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qev/app/ovidra/lifetimes.hpp"

namespace qev::app::ovidra {

inline constexpr std::string_view kBadIdentity = "Ungültige Ovidra-Klangsignatur.";
inline constexpr std::string_view kNotInThisView =
    "Ovidra kann in dieser Ansicht nicht gespeichert werden.";
inline constexpr std::string_view kCallGoneMeanwhile =
    "Das Gespräch hat sich inzwischen geändert. Bitte Ovidra erneut aufnehmen.";
inline constexpr std::string_view kOnlyBeforeOrDuring =
    "Ovidra kann nur vor oder während eines Gesprächs gespeichert werden.";
inline constexpr std::string_view kOtherCall =
    "Das Gespräch hat sich geändert. Bitte Ovidra erneut aufnehmen.";
inline constexpr std::string_view kIdentityOff = "Bitte zuerst die Kontaktidentität aktivieren.";
inline constexpr std::string_view kNotSaved =
    "Die Ovidra-Klangsignatur konnte nicht gespeichert werden.";
inline constexpr std::string_view kDeferNotSaved =
    "Die Ovidra-Einstellung konnte nicht gespeichert werden.";
inline constexpr std::string_view kSettingsLocked =
    "Die Einstellungen konnten nicht gesperrt werden.";

// The call to save for (none: no call), or the refusal.
Result<std::optional<std::string>> ovidra_profile_check(
    surface::App& app, const std::optional<std::string>& expected_call_id);

boost::asio::awaitable<Result<void>> save_ovidra_profile(
    surface::App& app, std::string identity, std::optional<std::string> expected_call_id);
boost::asio::awaitable<Result<void>> defer_ovidra_onboarding(surface::App& app);

}  // namespace qev::app::ovidra
