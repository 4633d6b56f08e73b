// Bringing windows to the front, showing without focus, hiding.
#include <thread>

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/surface/window_front.hpp"
#include "qev/log/capture.hpp"

namespace qev::app::surface {
namespace {

using testing::FakeShell;
using testing::MapEnv;

struct WindowFixture {
  WindowFixture() {
    app.attach_shell(&shell);
    WindowSpec spec;
    spec.label = "share";
    spec.title = "Qev";
    spec.page = "/share.html";
    spec.width = 1;
    spec.height = 1;
    spec.visible = false;
    (void)shell.create_window(spec);
  }
  Runtime rt{1};
  MapEnv env;
  App app{rt, env};
  FakeShell shell;
};

TEST(WindowFront, BringToFront) {
  {
    WindowFixture f;
    f.shell.fail_unminimize = "not minimized";
    EXPECT_TRUE(window_front::bring_to_front(f.app, "share"));
    EXPECT_EQ(f.shell.window_calls,
              (std::vector<std::string>{"unminimize share", "show share", "focus share"}));
    EXPECT_TRUE(f.shell.visible.count("share"));
  }
  {
    WindowFixture f;
    log::Capture capture;
    f.shell.fail_focus = "refused";
    EXPECT_TRUE(window_front::bring_to_front(f.app, "share"));
    const auto lines = capture.events_for("qev_app::window_front");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "window is visible but could not receive focus: refused");
    EXPECT_EQ(lines[0].level, log::Level::Debug);
  }
  {
    WindowFixture f;
    f.shell.fail_show = "cannot show";
    auto r = window_front::bring_to_front(f.app, "share");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot show");
    EXPECT_EQ(f.shell.window_calls, (std::vector<std::string>{"unminimize share", "show share"}))
        << "no focus";
  }
}

TEST(WindowFront, ShowWithoutFocusAndHide) {
  WindowFixture f;
  EXPECT_TRUE(window_front::show_without_focus(f.app, "share"));
  EXPECT_EQ(f.shell.window_calls,
            (std::vector<std::string>{"unminimize share", "show_without_focus share"}));
  f.shell.window_calls.clear();
  f.shell.fail_show_without_focus = "no such hint";
  EXPECT_TRUE(window_front::show_without_focus(f.app, "share"));
  EXPECT_EQ(f.shell.window_calls.back(), "show share") << "falls back to a plain show";
  window_front::hide(f.app, "share");
  EXPECT_FALSE(f.shell.visible.count("share"));
}

TEST(WindowFront, FromAnotherThreadTheRequestIsPosted) {
  WindowFixture f;
  VoidResult r = tavro::support::err(std::string("not run"));
  std::thread([&] { r = window_front::bring_to_front(f.app, "share"); }).join();
  EXPECT_TRUE(r);
  EXPECT_TRUE(f.shell.window_calls.empty()) << "nothing happens off the main thread";
  ASSERT_TRUE(f.shell.pump_until([&] { return f.shell.window_calls.size() == 3; }));
  EXPECT_TRUE(f.shell.visible.count("share"));
}

}  // namespace
}  // namespace qev::app::surface
