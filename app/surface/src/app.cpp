#include "qev/app/surface/app.hpp"

namespace qev::app::surface {

App::App(Runtime& runtime, const media::EnvSource& env, std::vector<std::string> args)
    : runtime_(runtime), env_(env), args_(std::move(args)), events_(*this) {}

App::~App() {
  // A hook registered while the others run (a start operation that finishes
  // while a hook waits for it) runs too, after them.
  for (;;) {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(teardown_mu_);
      hooks.swap(teardown_);
    }
    if (hooks.empty()) return;
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  }
}

void answer_on_main(App& app, commands::Call call, std::string_view not_ready,
                    std::function<VoidResult()> work) {
  Shell* shell = app.shell();
  if (shell == nullptr) return call.reply.fail(std::string(not_ready));
  auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
  shell->post_main([reply, work = std::move(work)] {
    if (auto done = work(); done)
      reply->ok(nullptr);
    else
      reply->fail(done.error());
  });
}

}  // namespace qev::app::surface
