#pragma once
// What the page of the owning window reads of its capture: the phase it is
// in now, or the next one once it comes, with the identity that a ready
// phase's sound signature gives.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qev/app/ovidra/capture.hpp"

namespace qev::app::ovidra {

inline constexpr std::string_view kNotThisCapture =
    "Diese Ovidra-Aufnahme gehört zu einem anderen oder beendeten Fenster.";
inline constexpr std::string_view kIdentityFailed =
    "Die Ovidra-Klangsignatur konnte nicht abgeleitet werden.";

// The identity of a sound signature: none without a seed to derive from, or
// the secret store's text. Blocking; managed, else read from the secret store.
struct OvidraIdentitySource {
  std::function<Result<std::optional<std::string>>(const std::array<std::uint8_t, 5>& signature)>
      derive;
};
// From the contact identity's seed in the secret store.
Result<std::optional<std::string>> derive_from_secret_store(
    surface::App& app, const std::array<std::uint8_t, 5>& signature);

struct OvidraCapturePhase {
  std::uint64_t session_id = 0;
  media::OvidraPhase phase;
  OvidraPermissions permissions;
  double progress = 0.0;
  std::optional<std::string> identity;

  nlohmann::ordered_json to_json() const;
};
using PhaseAnswer = Result<std::optional<OvidraCapturePhase>>;

// The reply for a phase (none: null).
boost::asio::awaitable<PhaseAnswer> ovidra_phase_reply(surface::App& app,
                                                       std::optional<media::OvidraPhase> phase,
                                                       std::uint64_t session_id,
                                                       OvidraPermissions permissions);

boost::asio::awaitable<PhaseAnswer> ovidra_capture_latest_phase(surface::App& app,
                                                                std::uint64_t session_id,
                                                                std::string owner_token,
                                                                std::string window);
boost::asio::awaitable<PhaseAnswer> ovidra_capture_next_phase(surface::App& app,
                                                              std::uint64_t session_id,
                                                              std::string owner_token,
                                                              std::string window);

}  // namespace qev::app::ovidra
