/*
 * Builds Updater objects through UpdaterBuilder and checks which endpoints, paths and platform
 * entry they end up with. The helpers supply a valid configuration, a finished updater and a
 * release read from a `platforms` fragment. Platform selection then joins the two: the updater
 * derives candidate names from the package kind, or uses a fixed target, and looks them up in the
 * release.
 */
#include <gtest/gtest.h>

#include "qev/updater/target.hpp"

namespace qev::updater {
namespace {

// The parse result is dereferenced unchecked, so pass absolute URLs only. An empty list gives the
// configuration that build() refuses.
Config config_with(std::vector<std::string> endpoints) {
  Config c;
  c.pubkey = "k";
  for (auto& e : endpoints) c.endpoints.push_back(*parse_absolute_url(e));
  return c;
}

Updater build_updater(Config c = config_with({"https://u.example/{{target}}"})) {
  auto u = UpdaterBuilder("qev", *parse_version("1.0.0"), std::move(c)).program_path("/opt/qev/qev").build();
  EXPECT_TRUE(u.ok());
  return std::move(u).value();
}

// `platforms` is pasted in as raw JSON and must be a complete value, such as "{}" for a release
// with no platforms.
RemoteRelease release(const char* platforms) {
  auto r = RemoteRelease::read(std::string(R"({"version":"1.1.0","platforms":)") + platforms + "}");
  EXPECT_TRUE(r.ok()) << platforms;
  return std::move(r).value();
}

TEST(UpdaterBuild, EndpointsAndProgramPath) {
  for (int i = 0; i < 2; ++i) {
    auto none = UpdaterBuilder("qev", {}, config_with({})).program_path("/opt/qev/qev").build();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(text(none.error()), "Updater does not have any endpoints set.");
  }
  // endpoints() replaces the configured list instead of adding to it: two remain, not three.
  auto replaced = UpdaterBuilder("qev", {}, config_with({"https://a.example/"}))
                      .endpoints({*parse_absolute_url("https://b.example/x"), *parse_absolute_url("https://c.example/")})
                      .program_path("/opt/qev/qev")
                      .build();
  ASSERT_TRUE(replaced.ok());
  ASSERT_EQ(replaced->endpoints.size(), 2u);
  EXPECT_EQ(replaced->endpoints[0].text, "https://b.example/x");
  EXPECT_EQ(replaced->program_folder, "/opt/qev");
  EXPECT_EQ(replaced->arch, "x86_64");

  // A bare file name has no parent directory, so no program folder can be derived and build()
  // fails.
  auto no_parent = UpdaterBuilder("qev", {}, config_with({"https://a.example/"})).program_path("qev").build();
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(text(no_parent.error()), "Failed to determine updater package extract path.");

  // Without program_path() the builder finds an absolute path by itself.
  auto running = UpdaterBuilder("qev", {}, config_with({"https://a.example/"})).build();
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(running->program_path.is_absolute());
}

TEST(UpdaterBuild, PlatformSelection) {
  const auto u = build_updater();
  const char* both = R"({"linux-x86_64":{"url":"https://d.example/plain","signature":"p"},
                          "linux-x86_64-deb":{"url":"https://d.example/deb","signature":"d"}})";
  // For a Debian package the -deb entry wins over the plain one; PackageKind::None ignores it even
  // when present.
  EXPECT_EQ(u.select_platform(release(both), PackageKind::Debian)->signature, "d");
  EXPECT_EQ(u.select_platform(release(both), PackageKind::None)->signature, "p");
  const char* plain = R"({"linux-x86_64":{"url":"https://d.example/plain","signature":"p"}})";
  // With no -deb entry, the Debian case falls back to the plain name.
  EXPECT_EQ(u.select_platform(release(plain), PackageKind::Debian)->url.text, "https://d.example/plain");

  auto capital = u.select_platform(release(R"({"Linux-x86_64":{"url":"https://d.example/","signature":"s"}})"),
                                   PackageKind::Debian);
  ASSERT_FALSE(capital.ok());
  // The error lists the names in the order tried. Neither matches "Linux-x86_64", as case counts.
  EXPECT_EQ(capital.error().targets, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  auto none = u.select_platform(release("{}"), PackageKind::None);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().targets, std::vector<std::string>{"linux-x86_64"});

  // A dynamic release has no platform names, so its one pair is returned for a Debian package too.
  auto dynamic = RemoteRelease::read(R"({"version":"1.1.0","url":"https://d.example/dyn","signature":"y"})");
  EXPECT_EQ(u.select_platform(*dynamic, PackageKind::Debian)->signature, "y");
}

// An explicit target switches off the derived names: no -deb suffix is added for a Debian package,
// and the linux-x86_64 entry on offer is not taken. The error therefore names a single platform.
TEST(UpdaterBuild, FixedTargetTriesNoCandidates) {
  auto u = UpdaterBuilder("qev", {}, config_with({"https://a.example/"}))
               .program_path("/opt/qev/qev")
               .target("darwin-aarch64")
               .build();
  ASSERT_TRUE(u.ok());
  auto r = u->select_platform(release(R"({"linux-x86_64":{"url":"https://d.example/","signature":"s"}})"),
                              PackageKind::Debian);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "the platform `darwin-aarch64` was not found in the response `platforms` object");
}

}  // namespace
}  // namespace qev::updater
