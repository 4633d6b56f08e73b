/*
 * Checks how application identities are compared, kept in a user list, merged with the built-in
 * apps of a system and moved through JSON. The list test is one running sequence: its expectations
 * depend on the adds and removals before them, so a step cannot be moved on its own.
 */
#include "qev/core/curtain_list.hpp"

#include <gtest/gtest.h>

namespace qev::core {
namespace {

TEST(AppIdentityMatch, Table) {
  struct Case {
    Os os;
    std::string_view a, b;
    bool want;
  };
  // A .desktop ending is dropped for Linux but not for Windows, and a bare .desktop stays whole,
  // which is why it does not match an empty id. On Windows the .exe ending counts as part of the
  // name.
  const Case cases[] = {
      {Os::Linux, "org.gnome.Nautilus.desktop", "org.gnome.nautilus", true},
      {Os::Linux, "org.gnome.Nautilus.desktop", "ORG.GNOME.NAUTILUS.DESKTOP", true},
      {Os::Linux, ".desktop", ".DESKTOP", true},
      {Os::Linux, ".desktop", "", false},
      {Os::Windows, "app.desktop", "app", false},
      {Os::Windows, "signal.EXE", "Signal.exe", true},
      {Os::Windows, "Signal", "Signal.exe", false},
      {Os::Macos, "com.\u00c9x", "com.\u00e9x", false},  // only ASCII letters fold
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_identity_matches(c.os, c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(strip_suffix_ignore_ascii_case(".desktop", "a.DeskTop"), "a");
  EXPECT_EQ(strip_suffix_ignore_ascii_case(".desktop", ".desktop"), ".desktop");
}

TEST(CurtainList, AddRemoveCovered) {
  CurtainList list;
  // Both ids are refused because built-in entries already cover them, so the user's own entries
  // stay empty.
  EXPECT_FALSE(list.add_app({"signal.exe", Os::Windows}));
  EXPECT_FALSE(list.add_app({"org.signal.Signal.desktop", Os::Linux}));
  EXPECT_TRUE(list.entries().empty());
  EXPECT_TRUE(list.add_app({"Foo.exe", Os::Windows}));
  EXPECT_FALSE(list.add_app({"Foo.exe", Os::Windows}));
  EXPECT_TRUE(list.add_app({"Foo.exe", Os::Macos}));

  // Removal needs the same system as well as the same name: the Linux identity touches neither
  // entry, while the upper-case Windows one removes exactly one.
  list.remove_app({"Foo.exe", Os::Linux});
  EXPECT_EQ(list.entries().size(), 2u);
  list.remove_app({"FOO.EXE", Os::Windows});
  EXPECT_EQ(list.entries(), (std::vector<AppIdentity>{{"Foo.exe", Os::Macos}}));
  list.remove_app({"Signal.exe", Os::Windows});  // built-ins stay covered
  EXPECT_EQ(list.covered_apps(Os::Windows).size(), 6u);

  EXPECT_TRUE(list.add_app({"Bar.exe", Os::Windows}));
  const auto covered = list.covered_apps(Os::Windows);
  // The six built-ins come first, then the user's entries for that system: 6 + 1 = 7, with the
  // macOS Foo.exe left out.
  ASSERT_EQ(covered.size(), 7u);
  EXPECT_EQ(covered.front(), (AppIdentity{"1Password.exe", Os::Windows}));
  EXPECT_EQ(covered[5], (AppIdentity{"ShellExperienceHost.exe", Os::Windows}));
  EXPECT_EQ(covered.back(), (AppIdentity{"Bar.exe", Os::Windows}));

  // This build covers the linux table first.
  const auto linux_apps = CurtainList{}.covered_apps(kThisOs);
  ASSERT_EQ(linux_apps.size(), 6u);
  EXPECT_EQ(linux_apps.front().id, "org.keepassxc.KeePassXC");
  EXPECT_EQ(linux_apps.back().id, "org.kde.kwalletmanager");
}

TEST(AppIdentityJson, ReadAndWrite) {
  using nlohmann::json;
  const AppIdentity foo{"Foo.exe", Os::Windows};
  EXPECT_EQ(app_identity_from_json(json::parse(R"(["windows", "Foo.exe"])")), foo);
  EXPECT_EQ(app_identity_from_json(json::parse(R"({"id": "Foo.exe", "os": "windows", "note": 1})")), foo);
  // The system may also be given as an object whose single key names it.
  EXPECT_EQ(app_identity_from_json(json::parse(R"({"os": {"windows": null}, "id": "Foo.exe"})")), foo);
  EXPECT_FALSE(app_identity_from_json(json::parse(R"({"id": "Foo.exe"})")));
  EXPECT_FALSE(app_identity_from_json(json::parse(R"(["windows"])")));
  EXPECT_FALSE(app_identity_from_json(json::parse(R"(["Windows", "x"])")));
  EXPECT_FALSE(app_identity_from_json(json::parse(R"(["linux", 5])")));
  EXPECT_EQ(to_json(foo).dump(), R"({"os":"windows","id":"Foo.exe"})");
  for (Os os : {Os::Macos, Os::Windows, Os::Linux}) EXPECT_EQ(parse_os(text(os)), os);
}

}  // namespace
}  // namespace qev::core
