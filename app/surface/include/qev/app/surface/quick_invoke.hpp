#pragma once
// Quick invoke: the panel opened by a global shortcut for one quick action,
// closed again when the user turns away or a call starts. Not offered on this
// desktop: the status is "unavailable" after set-up, and nothing sets the
// panel's quick-invoke flag; the two closing rules still act on it.
#include <mutex>
#include <string_view>

#include "qev/app/commands/dispatch.hpp"
#include "qev/app/surface/module.hpp"

namespace qev::app::surface::quick_invoke {

inline constexpr std::string_view kTarget = "qev_app::surface::quick_invoke";
inline constexpr std::string_view kAccelerator = "Ctrl+Alt+Super+Space";

enum class Status : std::uint8_t { Pending, Active, Rejected, Unavailable };
std::string_view text(Status status);

struct State {
  std::mutex mutex;
  Status status = Status::Pending;
};

// The reply of `quick_invoke_status`: {"accelerator":…,"state":…}.
std::string status_reply(App& app);

class QuickInvokeModule final : public SurfaceModule {
 public:
  std::string_view name() const override { return "quick-invoke"; }
  void register_state(App& app) override;
  VoidResult setup(App& app) override;
  void sync(App& app, const state::AppSnapshot& snapshot) override;
  void on_window_event(App& app, const WindowEvent& event) override;
};

void bind_quick_invoke_command(App& app, commands::Dispatch& dispatch);

}  // namespace qev::app::surface::quick_invoke
