/*
 * Checks how an app announces itself in a shared folder: a JSON registration that stays on disk,
 * and a presence lock that lasts only as long as the returned object or its process. Whether an
 * app is running is judged by the lock, whether it is installed by the registration or known
 * install paths. The tests use a temporary container each, and a helper process where the lock
 * must be held by somebody else. Parsing and the candidate paths are tested apart from the
 * registry, from plain values.
 */
#include "tavro/graph/app_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "helper_process.hpp"
#include "qev/log/capture.hpp"
#include "store_queries.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test::read_all;

TEST(AppRegistry, RegisterWritesTheEntryAndHoldsPresence) {
  test::TempDir tmp;
  const AppRegistry registry(Container{tmp.path()});
  fs::create_directories(registry.folder());
  // The launching marker alone does not make the app count as running. Registering removes it, as
  // checked below.
  std::ofstream(registry.launching_path(SuiteApp::Qev)) << "";
  EXPECT_FALSE(registry.is_running(SuiteApp::Qev));
  {
    // In memory the path is /opt/Qev "x"\qev. Quotes and backslash must be escaped in the file and
    // come back unchanged from read().
    auto presence = registry.register_app(SuiteApp::Qev, "/opt/Qev \"x\"\\qev", "0.19.2");
    ASSERT_TRUE(presence) << presence.error().text();
    EXPECT_EQ(read_all(registry.registration_path(SuiteApp::Qev)),
              "{\n  \"executable\": \"/opt/Qev \\\"x\\\"\\\\qev\",\n  \"version\": \"0.19.2\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(registry.registration_path(SuiteApp::Qev).c_str(), &st), 0);
    // Readable and writable for the owner only, with no bits for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(registry.launching_path(SuiteApp::Qev)));
    EXPECT_TRUE(registry.is_running(SuiteApp::Qev));
    EXPECT_EQ(registry.read(SuiteApp::Qev), (AppRegistration{"/opt/Qev \"x\"\\qev", "0.19.2"}));
    // A second instance, even in the same process, cannot register.
    auto second = registry.register_app(SuiteApp::Qev, "/opt/qev", "0.19.2");
    // The presence from the first call is still alive in this block, so the lock is refused
    // although the caller is the same process.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "lock timeout: qev.alive");
  }
  EXPECT_FALSE(registry.is_running(SuiteApp::Qev));  // the registration stays behind
  EXPECT_TRUE(registry.read(SuiteApp::Qev));
  EXPECT_TRUE(registry.register_app(SuiteApp::Qev, "/opt/qev", "0.19.3"));  // no marker: no error
}

TEST(AppRegistry, UnwritableRegistrationIsOnlyAWarning) {
  test::TempDir tmp;
  const AppRegistry registry(Container{tmp.path()});
  // A directory with something in it stands where the registration file belongs, so the file can
  // neither be written nor moved into place.
  fs::create_directories(registry.registration_path(SuiteApp::Qev) / "in-the-way");
  qev::log::Capture log;
  auto presence = registry.register_app(SuiteApp::Qev, "/opt/qev", "0.19.2");
  // The lock matters more than the file: the app still counts as running, and the failed write is
  // only logged.
  ASSERT_TRUE(presence) << presence.error().text();
  EXPECT_TRUE(registry.is_running(SuiteApp::Qev));
  auto events = log.events_for("tavro_graph::app_registry");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qev::log::Level::Warn);
  EXPECT_EQ(events[0].value("app"), "qev");
  EXPECT_TRUE(
      events[0].message.starts_with("AppRegistry: could not write the registration: I/O error: "))
      << events[0].message;
  // qev.json is the obstructing directory itself. The list also shows that the failed write left
  // no temporary file.
  EXPECT_EQ(test::files_in(registry.folder()), (std::vector<std::string>{"qev.alive", "qev.json"}));
}

TEST(AppRegistry, RelativeExecutableFailsBeforeTouchingTheDisk) {
  test::TempDir tmp;
  const AppRegistry registry(Container{tmp.path() / "box"});
  // The path is checked before anything else, so not even the container directory gets created.
  auto r = registry.register_app(SuiteApp::Qev, "bin/qev", "0.19.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphErrorKind::Io);
  EXPECT_EQ(r.error().text(), "I/O error: app executable must be an absolute path: bin/qev");
  EXPECT_FALSE(fs::exists(tmp.path() / "box"));
}

TEST(AppRegistry, PresenceOfAnotherProcessEndsWithItsDeath) {
  test::TempDir tmp;
  const AppRegistry registry(Container{tmp.path()});
  // The helper holds its presence until it is killed. Its "registered" line has to be read first,
  // since the lock is certain only from then on.
  test::HelperProcess other({"register", tmp.path().string(), "gofa"});
  ASSERT_EQ(other.read_line(), "registered");
  EXPECT_TRUE(registry.is_running(SuiteApp::Gofa));
  EXPECT_TRUE(registry.is_installed(SuiteApp::Gofa));
  EXPECT_EQ(registry.read(SuiteApp::Gofa)->version, "9.9.9");

  const auto start = Clock::now();
  auto mine = registry.register_app(SuiteApp::Gofa, "/opt/gofa", "1.0");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().text(), "lock timeout: gofa.alive");
  // A held lock is waited for, not refused at once. The lower bound checks that the full wait was
  // used, the upper one that it ends.
  EXPECT_GE(took, kPresenceWait);
  EXPECT_LT(took, 3s);

  other.kill();  // SIGKILL: the kernel drops the presence lock
  EXPECT_FALSE(registry.is_running(SuiteApp::Gofa));
  // The registration left by the dead process is no obstacle: a new one may take the lock and
  // write over it.
  EXPECT_TRUE(registry.register_app(SuiteApp::Gofa, "/opt/gofa", "1.0"));
}

TEST(AppRegistry, ReadsOnlyWellFormedRegistrations) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Unknown members and trailing white space are accepted. A missing or repeated member, a value
  // that is not a string, text after the object, a top level that is no object and invalid UTF-8
  // each make the whole registration unreadable.
  const Case cases[] = {
      {R"({"version":"1","executable":"/x","extra":{"a":[1]}})", true},
      {R"({"executable":"/x"})", false},
      {R"({"executable":"/x","version":1})", false},
      {R"({"executable":"/x","version":"1","version":"2"})", false},
      {R"({"executable":"/x","version":"1"} x)", false},
      {R"({"executable":"/x","version":"1"}  )", true},
      {R"({"executable":["/x"],"version":"1"})", false},
      {R"(["/x","1"])", false},
      {R"("x")", false},
      {"", false},
      {"{\"executable\":\"/\xff\",\"version\":\"1\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_registration(c.text).has_value(), c.ok) << c.text;
  // The "version" inside the nested object must not be taken for the one at the top, and the order
  // of the members is free.
  EXPECT_EQ(parse_registration(R"({"x":{"version":"no"},"version":"2","executable":"/a"})"),
            (AppRegistration{"/a", "2"}));
}

TEST(AppRegistry, InstallCandidatesAndInstalledRules) {
  const InstallEnv both{fs::path("/lad"), fs::path("/pf")};
  // The order is part of the result: both base folders with the plain name come first, then both
  // with the accented one.
  EXPECT_EQ(AppRegistry::install_candidates(SuiteApp::Qev, both),
            (std::vector<fs::path>{"/lad/Qev/qev.exe", "/pf/Qev/qev.exe", "/lad/Q\u00e9v/qev.exe",
                                   "/pf/Q\u00e9v/qev.exe"}));
  // A base folder that is not set is left out, so one path remains instead of two.
  EXPECT_EQ(
      AppRegistry::install_candidates(SuiteApp::Gofa, InstallEnv{std::nullopt, fs::path("/pf")}),
      std::vector<fs::path>{"/pf/gofa/gofa.exe"});
  EXPECT_TRUE(AppRegistry::install_candidates(SuiteApp::Core, both).empty());
  EXPECT_TRUE(AppRegistry::install_candidates(SuiteApp::Tirsk, {}).empty());

  test::TempDir tmp;
  const AppRegistry registry(Container{tmp.path() / "box"});
  fs::create_directories(registry.folder());
  EXPECT_FALSE(registry.is_installed(SuiteApp::Gofa));
  // A registration naming a relative path is ignored...
  std::ofstream(registry.registration_path(SuiteApp::Gofa))
      << R"({"executable":"gofa","version":"1"})";
  EXPECT_FALSE(registry.is_installed(SuiteApp::Gofa));
  // ...one naming an existing absolute path counts.
  std::ofstream(tmp.path() / "gofa-bin") << "";
  // The braces form a list of name and value pairs, which the library turns into an object.
  // Writing through it escapes the temporary path correctly.
  std::ofstream(registry.registration_path(SuiteApp::Gofa)) << nlohmann::json{
      {"executable", (tmp.path() / "gofa-bin").string()},
      {"version", "1"}}.dump();
  EXPECT_TRUE(registry.is_installed(SuiteApp::Gofa));
}

TEST(AppRegistry, CurrentExecutableIsThisProgram) {
  auto exe = AppRegistry::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // The name is that of the test program as built, so renaming the build target means changing it
  // here.
  EXPECT_EQ(exe->filename(), "tavro_graph_tests");
}

}  // namespace
}  // namespace tavro::graph
