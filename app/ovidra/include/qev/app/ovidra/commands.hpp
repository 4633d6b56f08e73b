#pragma once
// The Ovidra commands of the panel and the settings window, and the module
// hooks that keep the window registry: made at registration, a destroyed
// window's lifetime drained.
#include <memory>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"

namespace qev::app::ovidra {

// `ovidra_consent`, `ovidra_capture_start`, `ovidra_capture_latest_phase`,
// `ovidra_capture_next_phase`, `ovidra_capture_cancel`, `save_ovidra_profile`,
// `defer_ovidra_onboarding` and the three `ovidra_preview_*` commands.
void bind_ovidra_commands(surface::App& app, commands::Dispatch& dispatch);

// The engine bridge module with the registry's hooks around its own.
std::shared_ptr<surface::SurfaceModule> with_ovidra(
    std::shared_ptr<surface::SurfaceModule> engine_bridge);

}  // namespace qev::app::ovidra
