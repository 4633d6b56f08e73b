#pragma once
// The panel window, as far as the shell needs it now: created at set-up and
// shown unless the command line holds "--background".
#include "qev/app/surface/module.hpp"

namespace qev::app::surface {

inline constexpr std::string_view kPanelLabel = "panel";

// How other modules show the panel; managed by the panel module.
struct PanelControl {
  std::function<VoidResult()> show;
};

class PanelModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "panel"; }
  void register_state(App& app) override;
  VoidResult setup(App& app) override;
};

}  // namespace qev::app::surface
