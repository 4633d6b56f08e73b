#pragma once
// Invitation links handed to the application from outside (its start or a
// later launch): each one asks the user, then joins its room muted, leaving a
// running call first when the user agrees to switch. A link whose code is
// broken shows its join error in the panel instead. One question is open at
// a time; a link for another room meanwhile is refused with its own error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/surface/module.hpp"

namespace qev::app::calls::deeplink {

inline constexpr std::string_view kTarget = "qev_app::surface::deeplink";
inline constexpr std::string_view kJoinQuestion =
    "Dem Raum aus dem Link beitreten? Du trittst stumm und ohne Kamera bei.";
inline constexpr std::string_view kSwitchQuestion =
    "Das laufende Gespräch verlassen und dem Raum aus dem Link beitreten? Du trittst stumm bei.";
inline constexpr std::string_view kJoinLabel = "Beitreten";
// A link for another room while a question is open is refused with this.
inline constexpr std::string_view kQuestionOpen =
    "Eine andere Einladung wartet noch auf deine Antwort. Öffne den Link danach noch einmal.";
inline constexpr std::string_view kSwitchLabel = "Wechseln";
// A payload or link longer than these is not an invitation.
inline constexpr std::size_t kPayloadLimit = 65536;
inline constexpr std::size_t kLinkLimit = 16384;

// The links of a "deep-link://new-url" payload: a JSON array of texts,
// whitespace around it; nothing for anything else (the whole event dropped).
std::optional<std::vector<std::string>> parse_new_url_payload(std::string_view payload);

// Spawns the prompt for an invitation link; ignores anything else.
void handle_url(surface::App& app, std::string url);

// The prompt and the join of one link.
boost::asio::awaitable<void> confirm_join(surface::App& app, std::string url);

// Module "deeplink": links given at start and by later launches. Does nothing
// in the isolated test environment.
class DeeplinkModule final : public surface::SurfaceModule {
 public:
  std::string_view name() const override { return "deeplink"; }
  surface::VoidResult setup(surface::App& app) override;
  void on_launch(surface::App& app, const std::vector<std::string>& args,
                 const std::string& cwd) override;
};

}  // namespace qev::app::calls::deeplink
