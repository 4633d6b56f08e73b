/*
 * Checks where the container lies, how its folders are made, and the text forms of SuiteApp, Urn
 * and Instant. The environment tests change process-wide variables, so they depend on EnvGuard to
 * put the earlier values back. The folder tests work on real temporary folders, while the path,
 * text, URN and timestamp tests touch no files.
 */
#include "tavro/graph/container.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.hpp"

namespace tavro::graph {
namespace {
using namespace std::chrono;
namespace fs = std::filesystem;

// Saves one environment variable and restores it on scope exit, also when an ASSERT returns early.
// The name is kept as a bare pointer, so it must outlive the guard; the string literals used here
// do.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied into a string because a later setenv may invalidate the pointer from
    // getenv. A null result leaves saved_ empty, which makes the destructor unset the variable
    // instead of setting it to an empty text.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(Container, ResolvesFromEnvironmentOrDefault) {
  EnvGuard env("TAVRO_CONTAINER_DIR");
  EnvGuard xdg("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", "/data/home", 1);

  ::setenv("TAVRO_CONTAINER_DIR", "", 1);
  // An empty variable counts as unset, so the path comes from XDG_DATA_HOME with tavro added.
  ASSERT_TRUE(container_dir());
  EXPECT_EQ(container_dir()->path, fs::path("/data/home/tavro"));

  ::setenv("TAVRO_CONTAINER_DIR", "relative/box", 1);
  // A relative override is taken as it stands, unlike a relative XDG_DATA_HOME below.
  EXPECT_EQ(container_dir()->path, fs::path("relative/box"));

  ::unsetenv("TAVRO_CONTAINER_DIR");
  ::setenv("XDG_DATA_HOME", "not-absolute", 1);
  // The relative XDG_DATA_HOME is ignored and the default under HOME applies. HOME must be set for
  // this line, since a path cannot be built from a null pointer.
  EXPECT_EQ(container_dir()->path, fs::path(std::getenv("HOME")) / ".local/share/tavro");
}

TEST(Container, EnsureCreatesPrivateFoldersAndRefusesAFile) {
  test::TempDir tmp;
  const Container c{tmp.path() / "a" / "b" / "tavro"};
  ASSERT_TRUE(ensure_container(c));
  struct stat st {};
  ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Missing parents get the private mode too, not just the last folder.
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_container(c));  // existing folder

  std::ofstream(tmp.path() / "file") << "x";
  auto blocked = ensure_container(Container{tmp.path() / "file"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, GraphErrorKind::Io);
  // Here the file stands in place of a parent, so creating the folder fails one level higher.
  auto below = ensure_container(Container{tmp.path() / "file" / "sub"});
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, GraphErrorKind::Io);
}

TEST(Container, Paths) {
  const Container c{"/box"};
  EXPECT_EQ(core_db_path(c), fs::path("/box/core.sqlite"));
  EXPECT_EQ(runtime_dir(c), fs::path("/box/runtime"));
  EXPECT_EQ(projection_db_path(c, SuiteApp::Qev), fs::path("/box/qev.projection.sqlite"));
  EXPECT_EQ(projection_db_path(c, SuiteApp::Tirsk), fs::path("/box/tirsk.projection.sqlite"));
  EXPECT_EQ(handoff_dir(c), fs::path("/box/handoff/call"));
}

TEST(SuiteAppText, RoundTripsAndIsExact) {
  const std::pair<SuiteApp, std::string_view> apps[] = {{SuiteApp::Gofa, "gofa"},
                                                        {SuiteApp::Skav, "skav"},
                                                        {SuiteApp::Tirsk, "tirsk"},
                                                        {SuiteApp::Core, "core"},
                                                        {SuiteApp::Qev, "qev"}};
  for (const auto& [app, t] : apps) {
    EXPECT_EQ(text(app), t);
    EXPECT_EQ(parse_suite_app(t), app) << t;
  }
  // Parsing neither folds case nor trims blanks.
  EXPECT_FALSE(parse_suite_app("QEV"));
  EXPECT_FALSE(parse_suite_app(" qev"));
  EXPECT_FALSE(parse_suite_app(""));
}

TEST(UrnParse, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view type, id;
  };
  // The first slash ends the app and the second ends the type; the rest is the id, so a/b stays
  // one id with its slash. An empty type, an empty id, an unknown app or another scheme is
  // refused.
  const Case cases[] = {
      {"tavro:qev/call/abc", true, "call", "abc"},
      {"tavro:qev/call/a/b", true, "call", "a/b"},
      {"tavro:gofa/meeting/x", true, "meeting", "x"},
      {"tavro:qev/call/", false, {}, {}},
      {"tavro:qev//x", false, {}, {}},
      {"tavro:qev/call", false, {}, {}},
      {"tavro:QEV/call/x", false, {}, {}},
      {"urn:qev/call/x", false, {}, {}},
      {"tavro:", false, {}, {}},
      {"tavro:qev", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto urn = Urn::parse(c.in);
    ASSERT_EQ(urn.has_value(), c.ok) << c.in;
    if (!urn) continue;
    EXPECT_EQ(urn->type, c.type) << c.in;
    EXPECT_EQ(urn->id, c.id) << c.in;
    // Turning a parsed URN back into text must give the input unchanged.
    EXPECT_EQ(urn->text(), c.in);
  }
  EXPECT_EQ(Urn::make(SuiteApp::Qev, "call", "42").text(), "tavro:qev/call/42");
}

// Builds an Instant from calendar parts; ns is added on top of the whole seconds, so 123'600'000
// means 0.1236 s.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(FormatTimestamp, RoundsToTheMillisecond) {
  struct Case {
    const char* name;
    Instant in;
    std::string_view want;
  };
  // A carry must run through all fields: 59.9996 s rounds to 60.000 and so becomes the next
  // minute. The case before 1970 lies 400'000 ns below the epoch, a negative count, and must still
  // round to the nearer millisecond, which is the epoch itself.
  const Case cases[] = {
      {"whole second", at(2026, 12, 15, 15, 14, 3, 0), "2026-12-15 15:14:03.000"},
      {"0.1236 up", at(2026, 12, 15, 15, 14, 3, 123'600'000), "2026-12-15 15:14:03.124"},
      {"0.1234 down", at(2026, 12, 15, 15, 14, 3, 123'400'000), "2026-12-15 15:14:03.123"},
      {"0.120", at(2026, 12, 15, 15, 14, 3, 120'000'000), "2026-12-15 15:14:03.120"},
      {"half rounds up", at(2026, 12, 15, 15, 14, 3, 500'000), "2026-12-15 15:14:03.001"},
      {"below half", at(2026, 12, 15, 15, 14, 3, 400'000), "2026-12-15 15:14:03.000"},
      {"into next minute", at(2026, 12, 15, 15, 14, 59, 999'600'000), "2026-12-15 15:15:00.000"},
      {"into next year", at(2026, 12, 31, 23, 59, 59, 999'700'000), "2027-01-01 00:00:00.000"},
      {"before 1970", at(1969, 12, 31, 23, 59, 59, 999'600'000), "1970-01-01 00:00:00.000"},
      {"epoch", at(1970, 1, 1, 0, 0, 0, 0), "1970-01-01 00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tavro::graph
