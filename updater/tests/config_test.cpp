/*
 * Pins down how the strict configuration reader maps JSON to Config and which sections it refuses,
 * with the wording of its errors. Every case goes through read_config except the last test, which
 * asks signed_update_channel whether a whole configuration matches the release channel. Most
 * inputs there differ from an accepted one in a single point, so a failure shows which rule broke.
 */
#include <gtest/gtest.h>

#include "qev/updater/config.hpp"

namespace qev::updater {
namespace {

// Comparing with a default Config covers every other field at once. The unknown key mandatory,
// though nested, is skipped without an error.
TEST(UpdaterConfig, PubkeyOnlyTakesEveryDefault) {
  auto c = read_config(R"({"pubkey":"abc","mandatory":[1,{"x":2}]})");
  ASSERT_TRUE(c.ok()) << text(c.error());
  Config expected;
  expected.pubkey = "abc";
  EXPECT_EQ(*c, expected);
}

TEST(UpdaterConfig, ReadsBothNamesAndWindowsSection) {
  // Camel-case and dashed names may be mixed within one section, and the scheme comes out in lower
  // case.
  auto c = read_config(
      R"({"pubkey":"k","endpoints":["HTTPS://u.example/{{target}}"],"require-signed-version":true,
    "allowDowngrades":true,"dangerous-accept-invalid-certs":true,"windows":{"installMode":"quiet"}})");
  ASSERT_TRUE(c.ok()) << text(c.error());
  ASSERT_EQ(c->endpoints.size(), 1u);
  EXPECT_EQ(c->endpoints[0].scheme, "https");
  EXPECT_TRUE(c->requireSignedVersion);
  EXPECT_TRUE(c->allowDowngrades);
  EXPECT_TRUE(c->dangerousAcceptInvalidCerts);
  ASSERT_TRUE(c->windows);
  EXPECT_EQ(c->windows->installMode, WindowsUpdateInstallMode::Quiet);
  EXPECT_TRUE(c->windows->installerArgs.empty());

  // A null windows section counts as absent, while one that leaves out the install mode gets
  // Passive.
  auto none = read_config(R"({"pubkey":"k","windows":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->windows);
  auto passive = read_config(R"({"pubkey":"k","windows":{"installer-args":["/S"]}})");
  ASSERT_TRUE(passive.ok());
  EXPECT_EQ(passive->windows->installMode, WindowsUpdateInstallMode::Passive);
  EXPECT_EQ(passive->windows->installerArgs, std::vector<std::string>{"/S"});
  // A section may also be an array with the fields by position: the fifth entry is the key, the
  // sixth requireSignedVersion. RefusedSections shows that a shorter array is an error.
  auto positional = read_config(R"([false,false,false,[],"k",true,false,null])");
  ASSERT_TRUE(positional.ok()) << text(positional.error());
  EXPECT_TRUE(positional->requireSignedVersion);
}

// The two spellings of a name are one field, so giving both is a duplicate even with equal values,
// and the error uses the camel-case name. Enum values are case-sensitive, and a single http
// endpoint spoils a list that also has an https one.
TEST(UpdaterConfig, RefusedSections) {
  struct Case {
    const char* json;
    const char* fragment;  // part of the error text
  } cases[] = {
      {R"({"endpoints":[]})", "missing field `pubkey`"},
      {R"({"pubkey":"k","allowDowngrades":true,"allow-downgrades":true})",
       "duplicate field `allowDowngrades`"},
      {R"({"pubkey":"k","allow-downgrades":false,"allowDowngrades":false})",
       "duplicate field `allowDowngrades`"},
      {R"({"pubkey":"k","allow-downgrades":false,"allow-downgrades":false})",
       "duplicate field `allowDowngrades`"},
      {R"({"pubkey":"k","windows":{"install-mode":"quiet","install-mode":"quiet"}})",
       "duplicate field `installMode`"},
      {R"({"pubkey":"k","endpoints":null})", "invalid type"},
      {R"({"pubkey":"k","requireSignedVersion":"true"})", "invalid type"},
      {R"({"pubkey":"k","windows":{"installMode":"Quiet"}})", "Quiet"},
      {R"({"pubkey":"k","endpoints":["/relative"]})", "relative URL"},
      {R"({"pubkey":"k","endpoints":["http://u.example/x"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"pubkey":"k","endpoints":["https://a.example/","http://b.example/"]})",
       "secure protocol"},
      {R"([false,false,false,[],"k"])", "invalid length"},
      {R"("pubkey")", "invalid type"},
      {R"({"pubkey":"k",})", "line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(text(r.error()).find(c.fragment), std::string::npos)
        << c.json << " -> " << text(r.error());
  }
}

// The switch comes after the endpoints in the JSON, so the scheme can be judged only once the
// whole section is read.
TEST(UpdaterConfig, InsecureSwitchAllowsHttp) {
  for (const char* key :
       {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
    auto r = read_config(std::string(R"({"pubkey":"k","endpoints":["http://u.example/"],")") + key +
                         "\":true}");
    EXPECT_TRUE(r.ok()) << key;
  }
}

TEST(UpdaterConfig, SignedUpdateChannel) {
  const auto channel = default_release_channel();
  // Wraps the section under the key updater, the place where signed_update_channel expects it.
  auto section = [&](nlohmann::json updater) {
    return nlohmann::json{{"updater", std::move(updater)}};
  };
  const nlohmann::json good = {{"pubkey", "a2V5"},
                               {"requireSignedVersion", true},
                               {"endpoints", {channel.default_endpoint}}};
  const auto id = channel.release_identifier;
  EXPECT_TRUE(signed_update_channel(id, section(good), false, channel));
  EXPECT_FALSE(signed_update_channel(id, section(good), true, channel));
  EXPECT_FALSE(signed_update_channel("app.other", section(good), false, channel));
  // Changes one key of the accepted section. A discarded JSON value serves as the sign to remove
  // the key instead of setting it.
  auto with = [&](const char* key, nlohmann::json value) {
    auto s = good;
    if (value.is_discarded())
      s.erase(key);
    else
      s[key] = std::move(value);
    return signed_update_channel(id, section(s), false, channel);
  };
  // A key of blanks counts as missing, including the no-break space, which a plain ASCII trim
  // would leave.
  EXPECT_FALSE(with("pubkey", "  \u00a0 "));
  EXPECT_FALSE(with("requireSignedVersion", false));
  // The string \"true\" does not stand in for the boolean.
  EXPECT_FALSE(with("requireSignedVersion", "true"));
  EXPECT_FALSE(with("requireSignedVersion", nlohmann::json::value_t::discarded));
  // Exactly one endpoint is accepted, and it must equal the channel's text; one more slash is
  // enough to fail.
  EXPECT_FALSE(with("endpoints", {channel.default_endpoint, channel.default_endpoint}));
  EXPECT_FALSE(with("endpoints", {channel.default_endpoint + "/"}));
  // A section that is no object, or none at all, gives false.
  EXPECT_FALSE(signed_update_channel(id, section("text"), false, channel));
  EXPECT_FALSE(signed_update_channel(id, nlohmann::json::object(), false, channel));
}

}  // namespace
}  // namespace qev::updater
