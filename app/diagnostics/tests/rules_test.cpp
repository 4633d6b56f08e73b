// The refusal of system user interface, the support mail link, the summary
// of the snapshot and the feedback server setting.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/diagnostics/diagnostics.hpp"

namespace qev::app::diagnostics {
namespace {

using nlohmann::json;
using surface::testing::MapEnv;

// After trimming and ignoring case, an empty value, "0", "false", "off" and "no" count as off, and
// other readable text, even "anything", counts as on. TAVRO_HERMETIC is looked at first, so with
// both variables on it is the one named.
TEST(SystemUi, TruthTableOfTheTwoTestModeVariables) {
  struct Case {
    std::optional<std::string> hermetic;
    std::optional<std::string> no_devices;
    std::optional<std::string> refused_by;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {" FALSE ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\t off\n", "no", std::nullopt},
      {"\xff", std::nullopt, std::nullopt},  // not text: as if unset
      {"1", std::nullopt, "TAVRO_HERMETIC"},
      {"yes", std::nullopt, "TAVRO_HERMETIC"},
      {"anything", "0", "TAVRO_HERMETIC"},
      {std::nullopt, "1", "QEV_NO_REAL_DEVICES"},
      {"false", "TRUE", "QEV_NO_REAL_DEVICES"},
      {"1", "1", "TAVRO_HERMETIC"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // Only values that are present enter the map, which keeps an unset variable apart from one set
    // to the empty string.
    if (c.hermetic) env["TAVRO_HERMETIC"] = *c.hermetic;
    if (c.no_devices) env["QEV_NO_REAL_DEVICES"] = *c.no_devices;
    const auto got = ensure_system_ui_allowed(MapEnv(env));
    const std::string label =
        c.hermetic.value_or("<unset>") + " / " + c.no_devices.value_or("<unset>");
    if (!c.refused_by) {
      // GoogleTest evaluates the streamed part only when the check fails, which is when got holds
      // a text, so the dereference never meets an empty optional.
      EXPECT_FALSE(got.has_value()) << label << ": " << *got;
    } else {
      // Compares the optional itself with the text, so a refusal that is missing altogether fails
      // here as well.
      EXPECT_EQ(got, "Systemdialoge und Finder sind in diesem isolierten Prozess gesperrt (" +
                         *c.refused_by + ").")
          << label;
    }
  }
}

// The scheme may be in any case and outer white space is dropped, but the address must match in
// full and in case: a second recipient after a comma is refused, and so is "SUPPORT". Text that
// does not parse as a link gets the other error, including "1mailto:", since a scheme has to begin
// with a letter.
TEST(FeedbackMail, OnlyTheSupportAddressOpens) {
  const std::string support = "support@qev.app";
  struct Case {
    const char* url;
    std::string want;  // the link, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"mailto:support@qev.app", "mailto:support@qev.app", true},
      {"mailto:support@qev.app?subject=Feedback%20Qev&body=Hallo Welt",
       "mailto:support@qev.app?subject=Feedback%20Qev&body=Hallo%20Welt", true},
      {"MAILTO:support@qev.app?subject=x", "mailto:support@qev.app?subject=x", true},
      {"  mailto:support@qev.app\n", "mailto:support@qev.app", true},
      {"mailto:other@qev.app", "Es wird nur die Feedback-Mail geöffnet.", false},
      {"mailto:support@qev.app,other@qev.app", "Es wird nur die Feedback-Mail geöffnet.", false},
      {"mailto:SUPPORT@qev.app", "Es wird nur die Feedback-Mail geöffnet.", false},
      {"https://qev.app/support", "Es wird nur die Feedback-Mail geöffnet.", false},
      {"support@qev.app", "Die Adresse ist ungültig.", false},
      {"no url at all", "Die Adresse ist ungültig.", false},
      {"", "Die Adresse ist ungültig.", false},
      {"1mailto:support@qev.app", "Die Adresse ist ungültig.", false},
  };
  for (const auto& c : cases) {
    auto got = feedback_mail_link(c.url, support);
    // want holds either a link or an error text, so this check is what ensures that the text
    // compared next came from the right side.
    EXPECT_EQ(got.ok(), c.ok) << c.url;
    EXPECT_EQ(got.ok() ? got.value() : got.error(), c.want) << c.url;
  }
}

// The summary must not carry free text from the snapshot. The first half fixes the complete form
// for an idle application, the second fills the snapshot with names and details and checks that
// only numbers and enumeration names come through.
TEST(Summary, ReadsOnlyEnumerationsCountsAndFlags) {
  auto s = state::AppSnapshot::make(core::Settings::defaults(), "0.19.2", state::ShellInfo{});
  json idle = snapshot_summary(s);
  EXPECT_EQ(idle["share"]["surface"], nullptr);
  EXPECT_EQ(idle["share"]["size"], nullptr);
  // nlohmann::json sorts object keys by default, so the text is stable and any added, renamed or
  // lost field shows up as a difference.
  EXPECT_EQ(
      idle.dump(),
      R"({"appVersion":"0.19.2","cameraGate":"off","connection":"offline","errors":[],"joinState":"idle",)"
      R"("nativeCompiled":true,"os":"linux","peerCount":0,)"
      R"("permissions":{"camera":"unknown","microphone":"unknown","screen":"unknown"},"schemaVersion":1,)"
      R"("share":{"exclusionVerified":false,"quality":"detail","size":null,"state":"idle","surface":null},)"
      R"("signaling":"offline","transferCount":0,"unreadCount":0})");

  // 300 entries are well over the 128 that the summary keeps. Each carries a message and a detail
  // that must not reach the output.
  for (int i = 0; i < 300; ++i)
    s.errors.push_back({"audio:input", forms::ErrorClass::Peer, forms::ErrorArea::Audio,
                        "Erika ist weg", "abc123"});
  s.share.surface = forms::SurfaceKind::VirtualMonitor;
  s.share.size = forms::Size{1920, 1080};
  s.roster.resize(3);
  s.chat.unread = 7;
  const json busy = snapshot_summary(s);
  // Fatal on a mismatch, because the next line reads the first entry.
  ASSERT_EQ(busy["errors"].size(), 128u);
  // Compares the whole object, so an entry with a third key, such as the message, would fail.
  EXPECT_EQ(busy["errors"][0], json({{"area", "audio"}, {"class", "peer"}}));
  EXPECT_EQ(busy["share"]["surface"], "virtualMonitor");
  EXPECT_EQ(busy["share"]["size"], json({{"height", 1080}, {"width", 1920}}));
  // Three default roster entries are enough, as only their number is reported.
  EXPECT_EQ(busy["peerCount"], 3);
  EXPECT_EQ(busy["unreadCount"], 7);
  // Searches the entire text instead of single fields, so a leak anywhere in the summary is
  // caught, wherever later fields are added.
  EXPECT_EQ(busy.dump().find("Erika"), std::string::npos);
  EXPECT_EQ(busy.dump().find("abc123"), std::string::npos);
}

TEST(FeedbackServer, SettingOverridesTheBuildDefault) {
  core::Settings settings;
  // Without a setting the default applies. Only its scheme is checked, so the test holds for
  // whatever HTTPS address a build uses.
  EXPECT_TRUE(feedback_server(settings).starts_with("https://"));
  settings.extra["feedback"] = {{"server", "https://127.0.0.1:4443"}};
  EXPECT_EQ(feedback_server(settings), "https://127.0.0.1:4443");
  // A value of the wrong type is treated like a missing one: the number 5 leads back to the
  // default and does not throw.
  settings.extra["feedback"] = {{"server", 5}};
  EXPECT_TRUE(feedback_server(settings).starts_with("https://"));
}

}  // namespace
}  // namespace qev::app::diagnostics
