// Opening a received meeting package in Gofa: the extension and package
// checks on real files, the test environment's lock, and the opener, both a
// recording one and the desktop's `xdg-open` found on PATH.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_shell.hpp"
#include "manifest_fixture.hpp"
#include "qev/app/calls/blocking.hpp"
#include "qev/app/diagnostics/desktop.hpp"
#include "qev/app/suite/open_in_gofa.hpp"
#include "suite_fixture.hpp"
#include "zip_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace qev::app::suite {
namespace {

namespace fs = std::filesystem;
namespace mp = meeting_package::test;

struct RecordingOpener final : diagnostics::Opener {
  bool answer = true;
  std::vector<std::string> opened;
  // The target is recorded before the answer is given, so a refused opening is listed too.
  bool open(std::string_view target) override {
    opened.emplace_back(target);
    return answer;
  }
};

struct GofaFixture {
  explicit GofaFixture(std::map<std::string, std::string> env_values = {})
      : env(std::move(env_values)), app(runtime, env) {
    // The files differ in one respect at a time: a valid ZIP package, the same with an upper-case
    // extension, the same under .zip, a manifest cut off in the middle of its JSON, a folder with
    // a manifest, a folder without one, and plain text that is not a ZIP.
    mp::write_zip(dir.path() / "Weekly.gofa", {{"manifest.json", mp::manifest_json()}});
    mp::write_zip(dir.path() / "Loud.GOFA", {{"manifest.json", mp::manifest_json()}});
    mp::write_zip(dir.path() / "Weekly.zip", {{"manifest.json", mp::manifest_json()}});
    mp::write_zip(dir.path() / "Broken.gofa", {{"manifest.json", "{\"formatVersion\":"}});
    fs::create_directories(dir.path() / "Folder.gofa");
    std::ofstream(dir.path() / "Folder.gofa" / "manifest.json") << mp::manifest_json();
    fs::create_directories(dir.path() / "Empty.gofa");
    std::ofstream(dir.path() / "plain.gofa") << "not a package";
  }
  Outcome open(const std::string& name) {
    // The coroutine runs on the runtime's threads while the test thread blocks on the future.
    // Calling this from one of those threads would tie it up for the whole check.
    return boost::asio::co_spawn(runtime.executor(), open_checked_in_gofa(app, dir.path() / name),
                                 boost::asio::use_future)
        .get();
  }

  test::TempContainer dir;
  surface::Runtime runtime{2};
  surface::testing::MapEnv env;
  surface::App app;
};

TEST(OpenInGofa, ChecksThePackageBeforeTheOpener) {
  GofaFixture f;
  auto opener = std::make_shared<RecordingOpener>();
  // The opener is registered under its interface type, so a lookup of diagnostics::Opener finds
  // the recorder.
  f.app.managed().manage<diagnostics::Opener>(opener);
  struct Case {
    std::string name;
    std::string error;  // empty: opened
  };
  // Weekly.gofa.zip, .gofa and Weekly.gof do not exist on disk, yet they get the extension text,
  // so the name is judged before the file is looked at. In .gofa the leading dot belongs to the
  // stem, so the path has no extension.
  const std::vector<Case> cases{
      {"Weekly.gofa", ""},
      {"Loud.GOFA", ""},
      {"Folder.gofa", ""},
      {"Weekly.zip", "Nur gofa-Meetings (.gofa) können an gofa übergeben werden."},
      {"Weekly.gofa.zip", "Nur gofa-Meetings (.gofa) können an gofa übergeben werden."},
      {".gofa", "Nur gofa-Meetings (.gofa) können an gofa übergeben werden."},
      {"Weekly.gof", "Nur gofa-Meetings (.gofa) können an gofa übergeben werden."},
      {"Broken.gofa", "Die Datei ist kein gültiges gofa-Meeting."},
      {"Empty.gofa", "Die Datei ist kein gültiges gofa-Meeting."},
      {"plain.gofa", "Die Datei ist kein gültiges gofa-Meeting."},
  };
  std::vector<std::string> want_opened;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = f.open(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(out);
      want_opened.push_back((f.dir.path() / c.name).string());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
    }
  }
  // Comparing the whole list after the loop also shows that no refused package reached the opener
  // and that the accepted ones came in order, with their full paths.
  EXPECT_EQ(opener->opened, want_opened);
  opener->answer = false;
  EXPECT_EQ(f.open("Weekly.gofa").error(),
            "gofa konnte nicht geöffnet werden. Ist gofa installiert?");
}

TEST(OpenInGofa, TheTestEnvironmentStillChecksButNeverOpens) {
  GofaFixture f({{"QEV_NO_REAL_DEVICES", "1"}});
  auto opener = std::make_shared<RecordingOpener>();
  f.app.managed().manage<diagnostics::Opener>(opener);
  // The broken package still gets the package error, so the check comes before the lock; the valid
  // one gets as far as the lock and stops there.
  EXPECT_EQ(f.open("Broken.gofa").error(), "Die Datei ist kein gültiges gofa-Meeting.");
  EXPECT_EQ(f.open("Weekly.gofa").error(), "Systemaktionen sind in dieser Testumgebung gesperrt.");
  EXPECT_TRUE(opener->opened.empty());
}

TEST(OpenInGofa, TheDesktopOpenerGetsThePathAsOneArgument) {
  GofaFixture f;
  const fs::path bin = f.dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path seen = f.dir.path() / "seen";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << seen.string() << "'\n"
           << "case \"$1\" in *Weekly*) exit 0;; *) exit 4;; esac\n";
  }
  // The desktop's program for the type: named while "gofa-installed" exists.
  const fs::path installed = f.dir.path() / "gofa-installed";
  {
    std::ofstream script(bin / "xdg-mime");
    // Arguments other than the query for the package's type exit with 2. A valid query exits with
    // 0 either way, so a missing program shows as empty output and not as an error code.
    script << "#!/bin/sh\n[ \"$1 $2 $3\" = 'query default " << kGofaMimeType << "' ] || exit 2\n"
           << "[ -e '" << installed.string() << "' ] && echo gofa.desktop\nexit 0\n";
  }
  // Both scripts need the execute bit to be started from PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // With its spaces and semicolon, this name would break into several words or commands if it
  // passed through a shell unquoted.
  fs::copy_file(f.dir.path() / "Weekly.gofa", f.dir.path() / "Weekly; rm -rf x.gofa");
  // No program for the type: nothing is opened (not the ZIP program either).
  EXPECT_EQ(f.open("Weekly.gofa").error(),
            "gofa konnte nicht geöffnet werden. Ist gofa installiert?");
  // The missing file shows that xdg-open was not started at all, so the query for a program comes
  // first.
  EXPECT_FALSE(fs::exists(seen));
  std::ofstream(installed).put('\n');
  EXPECT_TRUE(f.open("Weekly; rm -rf x.gofa"));
  std::ifstream in(seen);
  std::string count, path;
  std::getline(in, count);
  std::getline(in, path);
  // One argument that equals the full path proves that the name was passed on unsplit.
  EXPECT_EQ(count, "1");
  EXPECT_EQ(path, (f.dir.path() / "Weekly; rm -rf x.gofa").string());
  // No program registered for the file: the desktop's helper fails.
  EXPECT_EQ(f.open("Loud.GOFA").error(),
            "gofa konnte nicht geöffnet werden. Ist gofa installiert?");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(OpenInGofa, TransferIdsAndMissingFiles) {
  GofaFixture f;
  const auto run = [&](std::string tid) {
    return boost::asio::co_spawn(
               f.runtime.executor(),
               open_in_gofa(f.app, std::move(tid),
                            {std::chrono::milliseconds(0), std::chrono::milliseconds(1)}),
               boost::asio::use_future)
        .get();
  };
  // A malformed id and a missing file have different texts, so the loop below can tell that an id
  // was accepted by the "not ready" answer.
  EXPECT_EQ(run("not-a-uuid").error(), "Die Übertragungskennung ist ungültig.");
  EXPECT_EQ(run("").error(), "Die Übertragungskennung ist ungültig.");
  // Every text form of an id is read; with no call the file never comes.
  for (const char* tid :
       {"0f8fad5bd9cb469fa16570867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_EQ(run(tid).error(), "Die Datei ist noch nicht fertig.") << tid;
}

}  // namespace
}  // namespace qev::app::suite
