/*
 * Feeds literal JSON to RemoteRelease::read and checks what a good manifest answers and how a bad
 * one is refused. A manifest takes one of two shapes: static, where URL and signature are looked
 * up under a platform name, or dynamic, where one top-level pair serves whatever target is asked
 * for. Refusals are recognised by a fragment of the error text. The version functions are tested
 * on their own, with single strings and an ordered list.
 */
#include <gtest/gtest.h>

#include "qev/updater/manifest.hpp"

namespace qev::updater {
namespace {

TEST(ReleaseManifest, ReadsStaticAndDynamicShapes) {
  // `name` is accepted in place of `version`, and leading v characters are dropped while build
  // metadata stays: "vv1.4.0+7" reads back as "1.4.0+7".
  auto s = RemoteRelease::read(R"({"name":"vv1.4.0+7","notes":"Neu","pub_date":"2026-01-02T03:04:05.5+01:00",
    "url":"https://top.example/p","signature":"top","mandatory":true,
    "platforms":{"linux-x86_64":{"url":"https://dl.example/a.deb","signature":"c2ln","size":3}}})");
  ASSERT_TRUE(s.ok()) << text(s.error());
  EXPECT_EQ(to_text(s->version), "1.4.0+7");
  EXPECT_EQ(s->notes, "Neu");
  EXPECT_EQ(s->pub_date, "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(s->download_url("linux-x86_64")->text, "https://dl.example/a.deb");
  EXPECT_EQ(*s->signature("linux-x86_64"), "c2ln");
  // The top-level members of a static manifest are never used.
  auto missing = s->download_url("linux-x86_64-deb");
  // Lookup takes the name exactly as given and does not fall back from linux-x86_64-deb to
  // linux-x86_64; trying several names is left to Updater::select_platform.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(text(missing.error()),
            "the platform `linux-x86_64-deb` was not found in the response `platforms` object");
  EXPECT_FALSE(s->signature("Linux-x86_64").ok());

  // A null `platforms` counts as absent, so the top-level pair applies and the manifest becomes
  // dynamic.
  auto d = RemoteRelease::read(R"({"version":"2.0.1","url":"https://dl.example/x","signature":"s","platforms":null,
    "pub_date":null})");
  ASSERT_TRUE(d.ok()) << text(d.error());
  EXPECT_FALSE(d->pub_date);
  for (const char* target : {"linux-x86_64", "anything"}) {
    EXPECT_EQ(d->download_url(target)->text, "https://dl.example/x");
    EXPECT_EQ(*d->signature(target), "s");
  }
  EXPECT_NE(debug_form(*d).find("data: Dynamic("), std::string::npos);

  // An empty object still makes the manifest static, so it reads without `url` or `signature`; the
  // failure comes later, at lookup.
  auto empty = RemoteRelease::read(R"({"version":"1.0.0","platforms":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->download_url("linux-x86_64").ok());
  EXPECT_NE(debug_form(*empty).find("Static { platforms: {} }"), std::string::npos);
}

// These manifests fail while being read, before a platform is asked for. `name` and `version` fill
// the same field, so giving both is a duplicate even when the values agree. One incomplete
// platform refuses the whole manifest although its neighbour is complete. With both `url` and
// `signature` absent, the error names `url`.
TEST(ReleaseManifest, RefusedManifests) {
  struct Case {
    const char* json;
    const char* fragment;
  } cases[] = {
      {R"({"version":"1.0.0","name":"1.0.0","url":"https://a.example/","signature":"s"})", "duplicate field `version`"},
      {R"({"url":"https://a.example/","signature":"s"})", "missing field `version`"},
      {R"({"version":"V1.4.0","platforms":{}})", "version"},
      {R"({"version":"1.4","platforms":{}})", "version"},
      {R"({"version":"01.4.0","platforms":{}})", "leading zero"},
      {R"({"version":" 1.4.0","platforms":{}})", "version"},
      {R"({"version":1,"platforms":{}})", "invalid type"},
      {R"({"version":"1.4.0","pub_date":"2026-01-02","platforms":{}})", "invalid value for `pub_date`: "},
      {R"({"version":"1.4.0","url":"https://a.example/"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.4.0","platforms":null,"signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.4.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.4.0","platforms":{"a":{"url":"https://a.example/"},"b":{"url":"https://b.example/","signature":"s"}}})",
       "missing field `signature`"},
      {R"({"version":"1.4.0","platforms":[]})", "invalid type"},
      {R"({"version":"1.4.0","platforms":{"a":{"url":"https://a.example/","signature":"s"},
                                           "a":{"url":"https://b.example/","signature":"t"}}})", "duplicate platform `a`"},
      {R"({"version":"1.4.0","platforms":{"a":{"url":"https://a.example/","signature":"s","url":"https://b.example/"}}})",
       "duplicate field `url`"},
      {R"({"version":"1.4.0","url":"no-scheme","signature":"s"})", "relative URL"},
  };
  for (const auto& c : cases) {
    auto r = RemoteRelease::read(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().kind, UpdaterErrorKind::Json);
    EXPECT_NE(text(r.error()).find(c.fragment), std::string::npos) << c.json << " -> " << text(r.error());
  }
}

TEST(SemanticVersion, ParsingAndPrecedence) {
  // The first number may be as large as 2^64 - 1. Build metadata may have leading zeros (007),
  // unlike a numeric pre-release part such as 01 below.
  for (const char* good : {"0.0.0", "1.2.3-alpha.1+build.007", "18446744073709551615.0.0", "1.0.0-x-y.0"})
    EXPECT_TRUE(parse_version(good).ok()) << good;
  for (const char* bad : {"1.2", "1.2.3.4", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                          "18446744073709551616.0.0", "v1.2.3", "1.2.3 "})
    EXPECT_FALSE(parse_version(bad).ok()) << bad;
  // Ascending order, build metadata as the last tie-break.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                         "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.1", "1.10.0", "2.0.0"};
  // Comparing neighbours is enough to fix the whole order. Numeric parts compare as numbers, so
  // beta.2 comes before beta.11 and 1.0.1 before 1.10.0.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_TRUE(compare(*parse_version(order[i]), *parse_version(order[i + 1])) < 0) << order[i];
  EXPECT_EQ(to_text(*parse_version_lenient("vv1.4.0-rc.1+7")), "1.4.0-rc.1+7");
}

}  // namespace
}  // namespace qev::updater

namespace qev::updater {
namespace {

TEST(ReleaseManifest, PlatformCountIsBounded) {
  std::string json = R"({"version":"1.0.0","platforms":{)";
  // Names run from t0 to t256: 257 entries, one over the limit, and distinct so that the duplicate
  // check cannot refuse the manifest instead.
  for (int i = 0; i < 257; ++i)
    json += (i ? "," : "") + std::string("\"t") + std::to_string(i) + R"(":{"url":"https://a.example/","signature":"s"})";
  json += "}}";
  auto r = RemoteRelease::read(json);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(text(r.error()).find("more than 256 platforms"), std::string::npos);
}

}  // namespace
}  // namespace qev::updater
