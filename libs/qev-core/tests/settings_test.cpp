#include "qev/core/settings.hpp"

#include <string>

#include <gtest/gtest.h>

#include "golden.hpp"

namespace qev::core {
namespace {

using K = SettingsIssueKind;
using nlohmann::json;
using test::golden;

std::string written(const Settings& s) {
  auto text = s.serialize();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

SettingsIssues patch(Settings& s, std::string_view patch_text) {
  SettingsIssues issues;
  s.apply_patch(json::parse(patch_text), issues);
  return issues;
}

TEST(SettingsDocument, DefaultsAreWrittenExactly) {
  const std::string text = written(Settings::defaults());
  EXPECT_EQ(text, golden("settings-default.json"));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n"));
}

TEST(SettingsDocument, FullDocumentReadsAndWritesBackIdentically) {
  const std::string text = golden("settings-full.json");
  const auto load = Settings::from_json(text);
  EXPECT_TRUE(load.issues.empty()) << load.issues.front().display();
  EXPECT_FALSE(load.written_by_newer_version);
  EXPECT_EQ(written(load.settings), text);
  EXPECT_EQ(load.settings.files.dir, "/home/ana/Empfangen");
  EXPECT_EQ(load.settings.curtain.custom.entries().size(), 2u);
  // Reading the written text again changes nothing.
  EXPECT_EQ(Settings::from_json(written(load.settings)).settings, load.settings);
}

TEST(SettingsDocument, ReadingFiles) {
  struct Case {
    std::string_view name;
    std::string_view text;
    SettingsIssues want;
    bool newer = false;
  };
  const Case cases[] = {
      {"empty", "", {{"", K::NotJson}}},
      {"empty object", "{}", {}},
      {"object then letter", "{} x", {{"", K::NotJson}}},
      {"object then white space", "{}  \r\n\t\n", {}},
      {"array", "[1]", {{"", K::ExpectedObject}}},
      {"newer version", R"({"version": 7})", {{"version", K::NewerVersion}}, true},
      {"fractional version", R"({"version": 1.0})", {{"version", K::WrongType}}},
      {"negative version", R"({"version": -1})", {{"version", K::WrongType}}},
      {"string version", R"({"version": "1"})", {{"version", K::WrongType}}},
      {"version too large", R"({"version": 4294967296})", {{"version", K::WrongType}}},
      {"version zero", R"({"version": 0})", {}},
      // A member named twice keeps its later value.
      {"repeated member, later good", R"({"version": "x", "version": 1})", {}},
      {"repeated member, later bad", R"({"version": 1, "version": "x"})",
       {{"version", K::WrongType}}},
      {"turn not an object", R"({"ice": {"turn": 5}})", {{"ice.turn", K::ExpectedObject}}},
      {"unacceptable signaling url", R"({"signaling": {"url": "ws://192.168.1.10"}})",
       {{"signaling.url", K::InvalidValue}}},
      {"newer and partly invalid",
       R"({"version": 2, "files": {"maxBytes": 0}, "share": {"quality": "best"}})",
       {{"version", K::NewerVersion}, {"share.quality", K::WrongType},
        {"files.maxBytes", K::InvalidValue}},
       true},
  };
  for (const auto& c : cases) {
    const auto load = Settings::from_json(c.text);
    EXPECT_EQ(load.issues, c.want) << c.name;
    EXPECT_EQ(load.written_by_newer_version, c.newer) << c.name;
    EXPECT_EQ(load.settings.signaling, Settings::defaults().signaling) << c.name;
    EXPECT_EQ(load.settings.files, Settings::defaults().files) << c.name;
    EXPECT_EQ(load.settings.version, 1u) << c.name;
  }
  EXPECT_EQ(Settings::from_json("").issues.front().display(), "(file): not valid JSON");
  EXPECT_EQ(Settings::from_json("[1]").issues.front().display(), "(file): expected an object");
}

TEST(SettingsDocument, NestingLimit) {
  auto nested = [](int depth) {
    std::string inner = std::string(static_cast<std::size_t>(depth), '[') +
                        std::string(static_cast<std::size_t>(depth), ']');
    return R"({"deep": )" + inner.substr(1, inner.size() - 2) + "}";
  };
  // The document object counts as one level.
  EXPECT_TRUE(Settings::from_json(nested(127)).issues.empty());
  EXPECT_EQ(Settings::from_json(nested(128)).issues, (SettingsIssues{{"", K::NotJson}}));
}

TEST(SettingsDocument, MemberOrderDoesNotMatter) {
  const auto a = Settings::from_json(
      R"({"theme": {"b": 1, "a": [2]}, "ice": {"forceRelay": true, "stun": []}, "version": 1})");
  const auto b = Settings::from_json(
      R"({"version": 1, "ice": {"stun": [], "forceRelay": true}, "theme": {"a": [2], "b": 1}})");
  EXPECT_EQ(a.settings, b.settings);
  EXPECT_EQ(written(a.settings), written(b.settings));
}

TEST(SettingsDocument, SecretsAndExtraMembers) {
  const auto load = Settings::from_json(
      R"({"theme": {"apiToken": 1, "list": [{"secret": 2}, 3]}, "authToken": "x", "password": 1})");
  EXPECT_EQ(load.issues, (SettingsIssues{{"theme.apiToken", K::InvalidValue},
                                         {"theme.list[0].secret", K::InvalidValue}}));
  ASSERT_EQ(load.settings.extra.size(), 1u);
  EXPECT_EQ(load.settings.extra.at("theme"), json::parse(R"({"list": [{}, 3]})"));
  const std::string text = written(load.settings);
  EXPECT_NE(text.find("\"onboardingDeferred\": false\n  },\n  \"theme\": {"), std::string::npos);
  EXPECT_EQ(text.find("authToken"), std::string::npos);

  // A later patch without theme leaves it; the writer filters directly set members too.
  Settings s = load.settings;
  EXPECT_TRUE(patch(s, R"({"updates": {"auto": false}})").empty());
  EXPECT_EQ(s.extra.count("theme"), 1u);
  s.extra["clientSecret"] = 1;
  s.extra["plain"] = json::parse(R"({"privateKey": "k", "ok": true})");
  const std::string filtered = written(s);
  EXPECT_EQ(filtered.find("clientSecret"), std::string::npos);
  EXPECT_EQ(filtered.find("privateKey"), std::string::npos);
  EXPECT_NE(filtered.find("\"ok\": true"), std::string::npos);
}

TEST(SecretKeyName, Table) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"accessToken", true},  {"API_KEY", true},       {"Passwords", true},
      {"clientSecretId", true}, {"PRIVATEKEY", true},  {"my_api_key_2", true},
      {"passwd", true},       {"turnCredential", true}, {"api-key", false},
      {"pass", false},        {"auth", false},         {"theme", false},
      {"to\u212Aen", true},  // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_key_name(c.name), c.want) << c.name;
}

TEST(SignalingUrl, NormalizeAndAccept) {
  EXPECT_EQ(normalize_signaling_url("  127.0.0.1:9000 "), "wss://127.0.0.1:9000");
  EXPECT_EQ(normalize_signaling_url("WS://localhost:8080"), "WS://localhost:8080");
  EXPECT_EQ(normalize_signaling_url(" \u3000"), kDefaultSignalingUrl);
  EXPECT_EQ(normalize_signaling_url("http://127.0.0.1"), "wss://http://127.0.0.1");

  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"wss://127.0.0.1/signal?room=1", true},
      {"wss://user@127.0.0.1:443", true},
      {"ws://localhost", true},
      {"WS://LOCALHOST:8080/ws", true},
      {"ws://127.0.0.1:9000", true},
      {"ws://127.200.1.1", true},
      {"ws://[::1]:8080", true},
      {"wss://127.0.0.1:", true},
      {"ws://192.168.1.10", false},
      {"ws://127.1", false},
      {"ws://127.0.0.01", false},
      {"ws://[::2]", false},
      {"ws://user@localhost", false},
      {"wss://", false},
      {"wss://127.0.0.1:70000", false},
      {"wss://my host", false},
      {"wss://" + std::string(2043, 'a'), false},  // 2049 bytes
      {"wss://" + std::string(2042, 'a'), true},   // 2048 bytes
      {"https://127.0.0.1", false},
      {"wss://http://127.0.0.1", false},
      // A password in the user information would be stored in clear.
      {"wss://user:secret@signal.example.org", false},
      {"wss://user:@signal.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(signaling_url_is_acceptable(c.url), c.want) << c.url;
}

TEST(SettingsPatch, RefusedPatchesChangeNothing) {
  for (std::string_view text : {"[]", "\"x\"", "3", "true", "null"}) {
    Settings s = Settings::defaults();
    s.version = 0;
    SettingsIssues issues;
    EXPECT_FALSE(s.apply_patch(json::parse(text), issues)) << text;
    EXPECT_EQ(issues, (SettingsIssues{{"", K::ExpectedObject}})) << text;
    EXPECT_EQ(s.version, 0u) << text;
  }
  Settings s = Settings::defaults();
  s.version = 0;
  EXPECT_TRUE(patch(s, "{}").empty());
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s, Settings::defaults());
}

TEST(SettingsPatch, IssuesComeInAlgorithmOrder) {
  Settings s;
  const auto issues = patch(s, R"({
    "zzz": {"token": 1},
    "calendar": {"color": 1},
    "profile": {"nickname": null},
    "files": {"dir": "Downloads"},
    "pill": {"orientation": "Vertical"},
    "curtain": {"custom": [["windows"]]},
    "media": {"alwaysSendVideo": 1},
    "devices": {"camera": 5},
    "updates": {"auto": "yes"},
    "share": 4,
    "ice": {"stun": [7]},
    "signaling": {"url": 1},
    "version": "2"
  })");
  const SettingsIssues want = {
      {"version", K::WrongType},          {"signaling.url", K::WrongType},
      {"ice.stun[0]", K::EntryDropped},   {"share", K::ExpectedObject},
      {"updates.auto", K::WrongType},     {"devices.camera", K::WrongType},
      {"media.alwaysSendVideo", K::WrongType}, {"curtain.custom[0]", K::EntryDropped},
      {"pill.orientation", K::WrongType}, {"files.dir", K::InvalidValue},
      {"profile.nickname", K::InvalidValue}, {"calendar.color", K::InvalidValue},
      {"zzz.token", K::InvalidValue},
  };
  EXPECT_EQ(issues, want);
}

TEST(SettingsPatch, WholeNumbersBuiltInCode) {
  // Plain ints are stored signed, parsed text unsigned; both are whole numbers.
  struct Case {
    std::string_view name;
    json patch;
    SettingsIssues want;
    std::uint64_t max_bytes;
  };
  const std::uint64_t kDefault = Settings::defaults().files.max_bytes;
  const Case cases[] = {
      {"version 1 and maxBytes", {{"version", 1}, {"files", {{"maxBytes", 1024}}}}, {}, 1024},
      {"version 2", {{"version", 2}}, {{"version", K::NewerVersion}}, kDefault},
      {"negative version", {{"version", -1}}, {{"version", K::WrongType}}, kDefault},
      {"negative maxBytes", {{"files", {{"maxBytes", -5}}}}, {{"files.maxBytes", K::WrongType}},
       kDefault},
      {"long long maxBytes", {{"files", {{"maxBytes", 5'000'000'000LL}}}}, {}, 5'000'000'000u},
  };
  for (const auto& c : cases) {
    Settings s;
    SettingsIssues issues;
    s.apply_patch(c.patch, issues);
    EXPECT_EQ(issues, c.want) << c.name;
    EXPECT_EQ(s.files.max_bytes, c.max_bytes) << c.name;
  }
}

TEST(SettingsPatch, SectionsAndReaders) {
  Settings s;
  EXPECT_TRUE(patch(s, R"({"ice": null})").empty());
  EXPECT_EQ(patch(s, R"({"ice": 3, "share": {"quality": {"motion": null}}})"),
            (SettingsIssues{{"ice", K::ExpectedObject}}));
  EXPECT_EQ(s.share.quality, ShareQuality::Motion);
  EXPECT_EQ(patch(s, R"({"share": {"quality": {"motion": 1}}})"),
            (SettingsIssues{{"share.quality", K::WrongType}}));
  EXPECT_EQ(patch(s, R"({"media": {"cameraBackgroundStyle": "cabinGlow"}})"), SettingsIssues{});
  EXPECT_EQ(s.media.camera_background_style, CameraBackgroundStyle::CabinGlow);
  EXPECT_EQ(patch(s, R"({"signaling": {"url": " 127.0.0.1:9000 "}})"), SettingsIssues{});
  EXPECT_EQ(s.signaling.url, "wss://127.0.0.1:9000");
  EXPECT_EQ(patch(s, R"({"signaling": {"url": "ws://10.0.0.1"}})"),
            (SettingsIssues{{"signaling.url", K::InvalidValue}}));
  EXPECT_EQ(s.signaling.url, "wss://127.0.0.1:9000");
  EXPECT_EQ(patch(s, R"({"signaling": {"url": "wss://ana:hunter2@signal.example.org"}})"),
            (SettingsIssues{{"signaling.url", K::InvalidValue}}));
  EXPECT_EQ(s.signaling.url, "wss://127.0.0.1:9000");
}

TEST(SettingsPatch, StunList) {
  Settings s;
  EXPECT_TRUE(patch(s, R"({"ice": {"stun": []}})").empty());
  EXPECT_TRUE(s.ice.stun.empty());

  s = Settings{};
  EXPECT_EQ(patch(s, R"({"ice": {"stun": ["turn:127.0.0.1"]}})"),
            (SettingsIssues{{"ice.stun[0]", K::EntryDropped}}));
  EXPECT_EQ(s.ice.stun, Settings{}.ice.stun);

  EXPECT_EQ(patch(s, R"({"ice": {"stun": null}})"), (SettingsIssues{{"ice.stun", K::WrongType}}));

  s = Settings{};
  EXPECT_EQ(patch(s, R"({"ice": {"stun": [" STUN:Host.Test:1 ", "stun:host.test:1",
              "stun: host.test", "stuns:[::1]:5349", "stun:a:99999", "host.test"]}})"),
            (SettingsIssues{{"ice.stun[2]", K::EntryDropped},
                            {"ice.stun[4]", K::EntryDropped},
                            {"ice.stun[5]", K::EntryDropped}}));
  EXPECT_EQ(s.ice.stun, (std::vector<std::string>{"STUN:Host.Test:1", "stuns:[::1]:5349"}));

  std::string nine = R"({"ice": {"stun": [)";
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::string("\"stun:h") + char('0' + i) + "\"";
  nine += R"(, "stun:H0"]}})";
  s = Settings{};
  EXPECT_EQ(patch(s, nine), (SettingsIssues{{"ice.stun[8]", K::EntryDropped},
                                            {"ice.stun[9]", K::EntryDropped}}));
  EXPECT_EQ(s.ice.stun.size(), 8u);
}

TEST(SettingsPatch, TextMembers) {
  Settings s;
  EXPECT_TRUE(patch(s, R"({"devices": {"audioIn": "  ", "camera": " ", "audioOut": " Out "}})").empty());
  EXPECT_EQ(s.devices.audio_in, kSystemDefaultAudioInput);
  EXPECT_EQ(s.devices.camera, std::nullopt);
  EXPECT_EQ(s.devices.audio_out, " Out ") << "a device id is kept as the device commands take it";
  EXPECT_EQ(patch(s, R"({"devices": {"audioIn": "a\u0007b"}})"),
            (SettingsIssues{{"devices.audioIn", K::InvalidValue}}));
  EXPECT_EQ(patch(s, "{\"ice\": {\"turn\": {\"url\": \" turn:h \", \"username\": \"" +
                         std::string(2049, 'u') + "\"}}}"),
            (SettingsIssues{{"ice.turn.username", K::InvalidValue}}));
  EXPECT_EQ(s.ice.turn.url, "turn:h");
  EXPECT_TRUE(patch(s, R"({"profile": {"displayName": ""}})").empty());
  EXPECT_EQ(s.profile.display_name, "Guest");
  EXPECT_TRUE(patch(s, R"({"profile": {"displayName": null}})").empty());
  EXPECT_EQ(s.profile.display_name, std::nullopt);
}

TEST(SettingsPatch, FilesSection) {
  struct Case {
    std::string_view dir_json;
    std::optional<std::string> want;  // the field afterwards (starting from "/start")
    bool issue;
  };
  const std::string longest = "/" + std::string(2047, 'd');  // 2048 bytes
  const std::string longest_json = "\"" + longest + "\"";
  const std::string too_long_json = "\"" + longest + "d\"";
  const Case cases[] = {
      {"\" /srv/in \"", "/srv/in", false},
      {longest_json, longest, false},
      {too_long_json, "/start", true},
      {"\"Downloads\"", "/start", true},
      // Drive-letter and UNC forms are relative paths on this platform.
      {"\"D:/Transfers\"", "/start", true},
      {"\"C:\\\\Users\\\\ana\"", "/start", true},
      {"\"\\\\\\\\server\\\\share\"", "/start", true},
      {"\"  \"", std::nullopt, false},
      {"null", std::nullopt, false},
      {"\"/a\\u0000b\"", "/start", true},
      {"7", "/start", true},
  };
  for (const auto& c : cases) {
    Settings s;
    s.files.dir = "/start";
    const auto issues = patch(s, "{\"files\": {\"dir\": " + std::string(c.dir_json) + "}}");
    EXPECT_EQ(s.files.dir, c.want) << c.dir_json;
    EXPECT_EQ(issues.size(), c.issue ? 1u : 0u) << c.dir_json;
  }

  Settings s;
  EXPECT_EQ(patch(s, R"({"files": {"maxBytes": 0}})"),
            (SettingsIssues{{"files.maxBytes", K::InvalidValue}}));
  EXPECT_EQ(patch(s, R"({"files": {"maxBytes": -1}})"),
            (SettingsIssues{{"files.maxBytes", K::WrongType}}));
  EXPECT_EQ(patch(s, R"({"files": {"maxBytes": 1.5}})"),
            (SettingsIssues{{"files.maxBytes", K::WrongType}}));
  EXPECT_TRUE(patch(s, R"({"files": {"autoAcceptBytes": 500000000}})").empty());
  EXPECT_EQ(s.files.auto_accept_bytes, 268435456u);
  s.files.auto_accept_bytes = 999999999;
  EXPECT_TRUE(patch(s, R"({"files": {}})").empty());
  EXPECT_EQ(s.files.auto_accept_bytes, 268435456u);
  EXPECT_TRUE(patch(s, R"({"files": {"maxBytes": 18446744073709551615}})").empty());
  EXPECT_EQ(s.files.max_bytes, 18446744073709551615u);
}

TEST(SettingsPatch, ProfileOvidraPairing) {
  const std::string id = "a1_0123456789abcdef0123456789abcdef";
  const std::string handle = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  Settings s;
  EXPECT_EQ(patch(s, R"({"profile": {"ovidra": {"identity": ")" + id + R"("}}})"),
            (SettingsIssues{{"profile.ovidra", K::InvalidValue}}));
  EXPECT_FALSE(s.profile.ovidra.identity);
  EXPECT_TRUE(patch(s, R"({"profile": {"ovidra": {"identity": ")" + id +
                           R"(", "contactIdentityHandle": ")" + handle + R"("}}})")
                  .empty());
  EXPECT_EQ(s.profile.ovidra.identity->str(), id);
  EXPECT_EQ(s.profile.ovidra.contact_identity_handle->str(), handle);
  EXPECT_EQ(patch(s, R"({"profile": {"ovidra": {"identity": "a1_XYZ", "color": 1}}})"),
            (SettingsIssues{{"profile.ovidra.identity", K::WrongType},
                            {"profile.ovidra.color", K::InvalidValue}}));
  EXPECT_TRUE(s.profile.ovidra.identity);
  EXPECT_EQ(patch(s, R"({"profile": {"ovidra": {"contactIdentityHandle": null}}})"),
            (SettingsIssues{{"profile.ovidra", K::InvalidValue}}));
  EXPECT_FALSE(s.profile.ovidra.identity);
  EXPECT_FALSE(s.profile.ovidra.contact_identity_handle);
}

// Device ids take what the device commands accept: up to 4,096 bytes.
TEST(SettingsPatch, DeviceIdsUpToTheDeviceCommandsLimit) {
  const struct {
    std::size_t bytes;
    bool taken;
  } rows[] = {{2048, true}, {2049, true}, {4096, true}, {4097, false}};
  for (const auto& r : rows)
    for (const std::string member : {"camera", "audioIn", "audioOut"}) {
      Settings s;
      const std::string id = "\u00e9" + std::string(r.bytes - 2, 'd');  // 2-byte first character
      const auto issues = patch(s, R"({"devices": {")" + member + R"(": ")" + id + R"("}})");
      const std::string path = "devices." + member;
      const SettingsIssues refused{{path, K::InvalidValue}};
      EXPECT_EQ(issues, r.taken ? SettingsIssues{} : refused) << member << " " << r.bytes;
      const std::string stored = member == "camera"    ? s.devices.camera.value_or("")
                                 : member == "audioIn" ? s.devices.audio_in
                                                       : s.devices.audio_out;
      EXPECT_EQ(stored.size() == r.bytes, r.taken) << member << " " << r.bytes;
    }
}

TEST(SettingsPatch, CurtainAndCalendarLists) {
  Settings s;
  EXPECT_EQ(patch(s, R"({"curtain": {"custom": [
      ["windows", "Foo.exe"], {"id": "foo.EXE", "os": "windows", "note": 1},
      {"id": "Foo.exe"}, ["windows"], {"os": {"linux": null}, "id": " org.x.App.desktop "},
      {"os": "linux", "id": "org.x.app"}, {"os": "linux", "id": "a\nb"}, {"os": "linux", "id": "  "},
      ["linux", "org.y.App.desktop"], ["linux", "ORG.Y.APP"], ["macos", "org.y.app"],
      ["windows", "Bar.desktop"], ["windows", "BAR"], ["linux", ".desktop"], ["linux", ".Desktop"]]}})"),
            (SettingsIssues{{"curtain.custom[2]", K::EntryDropped},
                            {"curtain.custom[3]", K::EntryDropped},
                            {"curtain.custom[6]", K::EntryDropped},
                            {"curtain.custom[7]", K::EntryDropped}}));
  EXPECT_EQ(s.curtain.custom.entries(),
            (std::vector<AppIdentity>{{"Foo.exe", Os::Windows},
                                      {" org.x.App.desktop ", Os::Linux},
                                      {"org.x.app", Os::Linux},
                                      {"org.y.App.desktop", Os::Linux},
                                      {"org.y.app", Os::Macos},
                                      {"Bar.desktop", Os::Windows},
                                      {"BAR", Os::Windows},
                                      {".desktop", Os::Linux}}))
      << "ids are kept unchanged, white space included, so the two no longer match";

  EXPECT_EQ(patch(s, R"({"calendar": {"excludedCalendarIds": ["a", "a", "", 7]}})"),
            (SettingsIssues{{"calendar.excludedCalendarIds[2]", K::EntryDropped},
                            {"calendar.excludedCalendarIds[3]", K::EntryDropped}}));
  EXPECT_EQ(s.calendar.excluded_calendar_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(patch(s, R"({"calendar": {"excludedCalendarIds": null}})"),
            (SettingsIssues{{"calendar.excludedCalendarIds", K::WrongType}}));
}

TEST(SettingsPatch, DottedTopLevelNamesAreRefused) {
  // Without this rule the member would be kept in extra and the change would silently do nothing.
  Settings s;
  const auto issues =
      patch(s, R"({"api.token": 2, "devices.audioIn": "USB", "theme": {"a": 1}})");
  // A secret-looking name is dropped silently even when it is dotted.
  EXPECT_EQ(issues, (SettingsIssues{{"devices.audioIn", K::InvalidValue}}));
  EXPECT_EQ(s.extra.count("api.token"), 0u);
  EXPECT_EQ(s.extra.count("devices.audioIn"), 0u);
  EXPECT_EQ(s.extra.count("theme"), 1u);
  EXPECT_EQ(s.devices.audio_in, kSystemDefaultAudioInput);
}

TEST(SettingsWriter, IllFormedTextIsRepairedNotLost) {
  // A device name from the system with broken UTF-8 must not make the writer fail.
  Settings s;
  s.devices.audio_in = "Mic \xff\xfe";
  s.devices.camera = std::string("Cam\xc3");
  s.extra["x\xff"] = "v\xff";
  const auto text = s.serialize();
  ASSERT_TRUE(text.ok());
  EXPECT_NE(*text, "{}");
  const auto back = Settings::from_json(*text);
  EXPECT_TRUE(back.issues.empty());
  EXPECT_EQ(back.settings.devices.audio_in, "Mic \ufffd\ufffd");
  EXPECT_EQ(back.settings.devices.camera, "Cam\ufffd");
  EXPECT_EQ(back.settings.extra.at("x\ufffd"), "v\ufffd");
}

TEST(SettingsIssueText, Display) {
  EXPECT_EQ((SettingsIssue{"files.maxBytes", K::InvalidValue}).display(),
            "files.maxBytes: invalid value");
  EXPECT_EQ((SettingsIssue{"", K::NotJson}).display(), "(file): not valid JSON");
  EXPECT_EQ(text(K::ExpectedObject), "expected an object");
  EXPECT_EQ(text(K::WrongType), "wrong type");
  EXPECT_EQ(text(K::EntryDropped), "entry dropped");
  EXPECT_EQ(text(K::NewerVersion), "written by a newer version");
}

}  // namespace
}  // namespace qev::core
