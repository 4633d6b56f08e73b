// Links and files on the desktop: which links pass and in what form, the
// question before a link opens, and the opener run as a real program that
// records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diag_fixture.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/surface/services.hpp"

namespace qev::app::diagnostics::testing {
namespace {

// Calls check_external_link directly, without an application. The table keeps two errors apart:
// kLinkInvalid for text that does not parse as a link or holds control characters, kLinkRefused
// for a link that parses but is of a kind not allowed. An encoded line break in a mail address is
// refused, while an encoded NUL there is invalid.
TEST(Links, WhichPassAndTheirNormalForm) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the normal form, or "error: " and the text
  };
  const std::string refused = "error: " + std::string(kLinkRefused);
  const std::string invalid = "error: " + std::string(kLinkInvalid);
  std::string longest = "https://example.com/";
  // Fills up to exactly kLinkLimit bytes: the start is 20 bytes long, so kLinkLimit - 20 letters
  // follow. The text is already in normal form, so it must come back unchanged, and one more "a"
  // goes over the limit.
  longest += std::string(kLinkLimit - longest.size(), 'a');
  const Case cases[] = {
      {"capitals", "HTTPS://Example.COM", "https://example.com/"},
      {"path, query and fragment kept", "http://qev.app/a%20b?x=1#y", "http://qev.app/a%20b?x=1#y"},
      {"default port dropped", "https://qev.app:443/x", "https://qev.app/x"},
      {"other port kept", "http://qev.app:8080/", "http://qev.app:8080/"},
      {"empty user info", "https://@qev.app/", "https://qev.app/"},
      {"user name", "https://mara@qev.app/", refused},
      {"password", "https://:secret@qev.app/", refused},
      {"mail", "mailto:mara@qev.app", "mailto:mara@qev.app"},
      {"mail in capitals, subject and body kept",
       "MAILTO:Mara@Qev.App?subject=Hi%20du&body=a%0D%0Ab",
       "mailto:Mara@Qev.App?subject=Hi%20du&body=a%0D%0Ab"},
      {"mail without an address", "mailto:?subject=x", refused},
      {"mail with a host part", "mailto://mara@qev.app", refused},
      {"mail with a line break", "mailto:mara@qev.app?subject=a\nBcc:x@y", invalid},
      {"mail with a control character", std::string("mailto:mara\x7f@qev.app"), invalid},
      {"mail address with an encoded line break", "mailto:mara@qev.app%0ABcc:x@y", refused},
      {"mail address with a NUL", "mailto:mara%00@qev.app", invalid},
      {"file", "file:///etc/passwd", refused},
      {"script", "javascript:alert(1)", refused},
      {"no host", "http:///path", refused},
      {"no scheme", "qev.app/x", invalid},
      {"exactly the limit", longest, longest},
      {"one byte over", longest + "a", "error: " + std::string(kLinkTooLong)},
  };
  for (const auto& c : cases) {
    auto got = check_external_link(c.input);
    EXPECT_EQ(got ? got.value() : "error: " + got.error(), c.want) << c.name;
  }
}

// Answers at once, inside ask, with the button given at construction, so the command needs no
// desktop loop. An empty optional stands for a question that ended without a button.
class Answer final : public surface::Confirmer {
 public:
  explicit Answer(std::optional<std::string> button) : button_(std::move(button)) {}
  void ask(std::string, std::string message, std::vector<std::string>,
           std::function<void(surface::ChoiceResult)> done) override {
    // Must come before done: the test reads this list as soon as the command has answered, and
    // done is what lets the command go on to its answer.
    asked.push_back(message);
    done(button_);
  }
  std::vector<std::string> asked;

 private:
  std::optional<std::string> button_;
};

// xdg-open's stand-in: appends its arguments to a file.
fs::path recording_opener(const fs::path& dir) {
  const fs::path script = dir / "open";
  // Every argument is written with a bar after it and every run ends its line, so one link gives
  // "link|\n", a split argument would show a second bar, and a second run a second line. The log
  // lies beside the script as "open.log". The stream closes with this statement, which matters
  // because Linux can refuse to run a file still open for writing.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\necho >> \"$0.log\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// The first loop covers consent, the second what is left of a mail link, and the last part the
// order of the checks in an isolated process.
TEST(Links, OpenedOnlyAfterConsentInItsNormalForm) {
  for (const auto& [button, opened] : {std::pair<std::optional<std::string>, bool>{"Öffnen", true},
                                       {"Bleiben", false},
                                       {std::nullopt, false}}) {
    // A new application per round brings a new root folder, so no log of an earlier round can be
    // mistaken for this one.
    DiagApp app;
    const fs::path opener = recording_opener(app.root());
    app.app().managed().manage<Opener>(std::make_shared<XdgOpener>(opener.string()));
    auto answer = std::make_shared<Answer>(button);
    app.app().managed().manage<surface::Confirmer>(answer);
    // The answer is "null" whichever button was chosen: declining is not an error, and only the
    // opener's log tells the cases apart.
    EXPECT_EQ(app.call("open_external", {{"target", "HTTPS://Qev.App/hilfe"}}), "null");
    // The question shows the normal form, not the page's spelling, so the user agrees to the very
    // text that the opener receives.
    EXPECT_EQ(answer->asked,
              (std::vector<std::string>{"Diesen Link im Browser öffnen?\nhttps://qev.app/hilfe"}));
    // slurp gives an empty string for a file that does not exist, so "" means the script never
    // ran. Reading right after the call relies on the command answering only once the opener has
    // written its log.
    EXPECT_EQ(slurp(opener.string() + ".log"), opened ? "https://qev.app/hilfe|\n" : "");
  }
  // A mail link reaches the mail program with its subject and body only:
  // other keys can make it attach a local file.
  const std::pair<std::string, std::string> mails[] = {
      {"MailTo:hilfe@qev.app?subject=Frage", "mailto:hilfe@qev.app?subject=Frage"},
      {"mailto:hilfe@qev.app?attach=/etc/passwd&Subject=Frage&attachment=%2Fhome&BODY=a%0Ab",
       "mailto:hilfe@qev.app?Subject=Frage&BODY=a%0Ab"},
      {"mailto:hilfe@qev.app?%61ttach=/etc/passwd&cc=x@y&bcc=z@y&to=w@y&in-reply-to=i",
       "mailto:hilfe@qev.app"},
      {"mailto:hilfe@qev.app?%73ubject=Frage&body&=x&&subject2=y#teil",
       "mailto:hilfe@qev.app?subject=Frage&body#teil"},
  };
  // Keys are compared without regard to case and after percent-decoding: "%61ttach" counts as
  // "attach" and is dropped, while "%73ubject" is kept and comes out as "subject". "Subject" and
  // "BODY" keep their spelling, empty keys and empty pairs go, and a fragment stays. If no key is
  // left, the "?" goes too.
  for (const auto& [target, opened] : mails) {
    SCOPED_TRACE(target);
    DiagApp app;
    const fs::path opener = recording_opener(app.root());
    app.app().managed().manage<Opener>(std::make_shared<XdgOpener>(opener.string()));
    auto answer = std::make_shared<Answer>("Öffnen");
    app.app().managed().manage<surface::Confirmer>(answer);
    EXPECT_EQ(app.call("open_external", {{"target", target}}), "null");
    // The question already shows the shortened link, so dropped keys are never presented as if
    // they would be passed on.
    EXPECT_EQ(answer->asked,
              (std::vector<std::string>{"Diesen Link im Browser öffnen?\n" + opened}));
    EXPECT_EQ(slurp(opener.string() + ".log"), opened + "|\n");
  }
  DiagApp locked({{"QEV_NO_REAL_DEVICES", "1"}});
  EXPECT_EQ(locked.call("open_external", {{"target", "https://qev.app/"}}),
            "error: Systemaktionen sind in dieser Testumgebung gesperrt.");
  // The link is checked before the environment: even in a locked process a forbidden scheme gets
  // its own error instead of the one about locked system actions.
  EXPECT_EQ(locked.call("open_external", {{"target", "javascript:alert(1)"}}),
            "error: " + std::string(kLinkRefused));
}

TEST(Links, RevealShowsTheFilesFolder) {
  // The third argument, true, takes the call past the access list straight to its handler; without
  // it the same command ends at the list, as the last call on this application shows.
  DiagApp locked({{"QEV_NO_REAL_DEVICES", "1"}});
  EXPECT_EQ(locked.call("reveal_path", {{"path", "relative/file.txt"}}, true),
            "error: " + std::string(kPathNotAbsolute))
      << "the path check comes first";
  EXPECT_EQ(locked.call("reveal_path", {{"path", "/tmp/file.txt"}}, true),
            "error: Systemaktionen sind in dieser Testumgebung gesperrt.");
  EXPECT_EQ(locked.call("reveal_path", {{"path", "/tmp/file.txt"}}),
            "error: Command reveal_path not allowed by ACL")
      << "no page may call it";

  DiagApp app;
  const fs::path opener = recording_opener(app.root());
  app.app().managed().manage<Opener>(std::make_shared<XdgOpener>(opener.string()));
  // The opener receives the containing folder, not the file. The file is never created here, so
  // the command does not depend on its existence.
  EXPECT_EQ(app.call("reveal_path", {{"path", (app.root() / "a b.txt").string()}}, true), "null");
  EXPECT_EQ(slurp(opener.string() + ".log"), app.root().string() + "|\n");
  DiagApp broken;
  // A program that cannot be started must come back as an error text rather than as a silent
  // success.
  broken.app().managed().manage<Opener>(std::make_shared<XdgOpener>("/nonexistent/opener"));
  EXPECT_EQ(broken.call("reveal_path", {{"path", "/tmp/file.txt"}}, true),
            "error: " + std::string(kFileNotShown));
}

TEST(Links, AReceivedFileIsLookedUpOnlyWithRealDevices) {
  // The value is trimmed and compared without regard to case, so " Yes " locks the process and
  // "Off" below does not.
  DiagApp locked({{"QEV_NO_REAL_DEVICES", " Yes "}});
  // The malformed "t-1" still gets the error about locked actions: here the environment is checked
  // before the argument, the reverse of reveal_path.
  EXPECT_EQ(locked.call("reveal_received", {{"tid", "t-1"}}, true),
            "error: Systemaktionen sind in dieser Testumgebung gesperrt.");
  DiagApp app({{"QEV_NO_REAL_DEVICES", "Off"}});
  // With the lock off the same identifier fails for its form; a well-formed one gets as far as the
  // lookup and fails there.
  EXPECT_EQ(app.call("reveal_received", {{"tid", "t-1"}}, true),
            "error: Die Übertragungskennung ist ungültig.");
  EXPECT_EQ(app.call("reveal_received", {{"tid", "6f1c2a9e-52b4-4c1d-9a7e-0d3b5e8f1a22"}}, true),
            "error: Die Datei ist noch nicht fertig.")
      << "no such transfer";
}

}  // namespace
}  // namespace qev::app::diagnostics::testing
