// The clipboard under Xvfb, read back by xclip as another program would; and
// the value table of the two gates.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "qev/clipboard/clipboard.hpp"
#include "qev/clipboard/test_gate.hpp"
#include "xclip_reader.hpp"

namespace qev::clipboard {
namespace {

using xclip::pump_until;

// Writes from a second thread while this one turns the main loop that write_text hands its work
// to. Capturing the clipboard by reference holds because pump_until does not return before the
// write has finished.
std::optional<std::string> write_from_worker(const Clipboard& clipboard, std::string text) {
  return pump_until(
      std::async(std::launch::async, [&clipboard, text] { return clipboard.write_text(text); }));
}

class ClipboardTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display as false where gtk_init would end the process, so the
  // suite fails with a message.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
  // The environment belongs to the whole process; clearing the variable here also covers a test
  // that stopped early.
  void TearDown() override { unsetenv("QEV_NO_REAL_DEVICES"); }
};

TEST_F(ClipboardTest, ALinkIsReadableByOtherProgramsAndLockedInTheTestEnvironment) {
  const Clipboard clipboard = Clipboard::for_default_display();
  unsetenv("QEV_NO_REAL_DEVICES");
  EXPECT_EQ(write_from_worker(clipboard, "qev://join/ABCD-EFGH"), std::nullopt);
  EXPECT_EQ(xclip::read(), "qev://join/ABCD-EFGH");

  setenv("QEV_NO_REAL_DEVICES", "1", 1);
  EXPECT_EQ(write_from_worker(clipboard, "qev://join/other"),
            "Die System-Zwischenablage ist in dieser Testumgebung gesperrt.");
  EXPECT_EQ(xclip::read(), "qev://join/ABCD-EFGH");  // the previous content stays

  // These values leave real devices on, whatever their case or surrounding spaces. Each link ends
  // in the value under test, so content left from the round before cannot pass.
  for (const char* off : {"off", " FALSE ", "0", ""}) {
    setenv("QEV_NO_REAL_DEVICES", off, 1);
    const std::string link = std::string("https://qev.example/j/") + off;
    EXPECT_EQ(write_from_worker(clipboard, link), std::nullopt) << off;
    EXPECT_EQ(xclip::read(), link) << off;
  }
}

// Needs no turning main loop: write_text returns before handing over any work. The device gate is
// asked first, so this text appears only while QEV_NO_REAL_DEVICES is off.
TEST_F(ClipboardTest, AFailedWriteGivesTheInviteLinkText) {
  EXPECT_EQ(Clipboard::unavailable().write_text("x"),
            "Der Einladungs-Link konnte nicht kopiert werden.");
}

TEST(TestGates, ValueTable) {
  struct Case {
    const char* allow_hardware;
    const char* allow_effects;
    const char* hermetic;
    const char* test_run;
    bool want;
  };
  // nullptr leaves a variable unset, while "" sets it to empty, which for TAVRO_HERMETIC already
  // refuses. Both allow values at "1" win over both refusals; "1" alone passes only where nothing
  // refuses, and " 1" does not count because nothing is trimmed.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, true}, {nullptr, nullptr, "", nullptr, false},
      {nullptr, nullptr, "0", nullptr, false},    {"1", "1", "", "x", true},
      {"1", nullptr, "", nullptr, false},         {"1", nullptr, nullptr, nullptr, true},
      {"1", nullptr, nullptr, "x", false},        {"1", "yes", nullptr, "x", false},
      {" 1", "1", nullptr, "x", false},           {nullptr, nullptr, nullptr, "x", false},
  };
  // Copied before the first setenv, which may invalidate the pointer from getenv. The pointer
  // itself is later tested only for null, so that an unset variable ends up unset again and not
  // empty.
  const char* saved = std::getenv("QEV_TEST_TMP");
  const std::string saved_tmp = saved ? saved : "";
  auto put = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& c : cases) {
    put("TAVRO_ALLOW_HARDWARE", c.allow_hardware);
    put("TAVRO_ALLOW_SYSTEM_EFFECTS", c.allow_effects);
    put("TAVRO_HERMETIC", c.hermetic);
    put("QEV_TEST_TMP", c.test_run);
    EXPECT_EQ(system_effects_allowed(), c.want)
        << (c.allow_hardware ? c.allow_hardware : "-") << "/"
        << (c.allow_effects ? c.allow_effects : "-") << "/" << (c.hermetic ? c.hermetic : "-")
        << "/" << (c.test_run ? c.test_run : "-");
  }
  for (const char* name : {"TAVRO_ALLOW_HARDWARE", "TAVRO_ALLOW_SYSTEM_EFFECTS", "TAVRO_HERMETIC"})
    unsetenv(name);
  put("QEV_TEST_TMP", saved ? saved_tmp.c_str() : nullptr);

  for (const char* value : {"1", "yes", "ON", " true "}) {
    setenv("QEV_NO_REAL_DEVICES", value, 1);
    EXPECT_EQ(test_environment_locked(), "Systemaktionen sind in dieser Testumgebung gesperrt.")
        << value;
  }
  // A single space counts as empty, so it leaves the gate open too.
  for (const char* value : {"0", "no", "Off", "false", " ", ""}) {
    setenv("QEV_NO_REAL_DEVICES", value, 1);
    EXPECT_EQ(test_environment_locked(), std::nullopt) << value;
  }
  unsetenv("QEV_NO_REAL_DEVICES");
  EXPECT_EQ(test_environment_locked(), std::nullopt);
}

}  // namespace
}  // namespace qev::clipboard
