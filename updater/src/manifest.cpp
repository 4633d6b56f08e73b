/*
 * Reads an endpoint's JSON answer into a RemoteRelease, which carries either a map of platforms or
 * a single download for the asking target. The text is first read into a loose record of optional
 * fields, and only then is it decided which of the two forms it has and whether that form is
 * complete. Errors in the JSON and in its fields come back as the updater's JSON error. The URL
 * and signature lookups share one helper that hides the difference between the forms.
 */
#include "qev/updater/manifest.hpp"

#include <array>

#include <fmt/format.h>

#include "json_error.hpp"
#include "read_text.hpp"
#include "tavro/support/json_reader.hpp"
#include "qev/core/handoff_manifest.hpp"

namespace qev::updater {

using tavro::support::PullReader;
using tavro::support::RecordShape;
using tavro::support::err;

namespace {

// Bounds what one endpoint answer may make us keep.
constexpr std::size_t kMaxPlatforms = 256;

// The positions are the case numbers in read_raw, and the first six must match the positional list
// below. "name" at 6 is a second spelling of "version" and exists only in the object form.
constexpr std::array<std::string_view, 7> kReleaseKeys = {"version", "notes", "pub_date", "platforms",
                                                          "url", "signature", "name"};
constexpr std::array<std::string_view, 6> kReleasePositional = {"version", "notes", "pub_date",
                                                                "platforms", "url", "signature"};
// No key is required here, because either "version" or "name" may supply the version; read_raw
// checks for it after the record is read.
constexpr std::array<bool, 7> kReleaseObjectRequired{};
constexpr std::array<bool, 6> kReleasePositionalRequired = {true, true, true, true, true, true};
constexpr std::array<std::string_view, 2> kPlatformKeys = {"url", "signature"};
constexpr std::array<bool, 2> kPlatformRequired = {true, true};

// An empty field stands for an absent key as well as for an explicit null.
struct RawRelease {
  std::optional<Version> version;
  std::optional<std::string> notes, pub_date, signature;
  std::optional<Url> url;
  std::optional<std::map<std::string, ReleaseManifestPlatform>> platforms;
};

using impl::read_text;

std::optional<std::string> read_optional_text(PullReader& r) {
  if (r.take_null()) return std::nullopt;
  return read_text(r);
}

Url read_url(PullReader& r) {
  auto url = parse_absolute_url(read_text(r));
  // The dereference below relies on r.data not returning: it must end the read when the URL does
  // not parse.
  if (!url) r.data(url.error());
  return std::move(*url);
}

ReleaseManifestPlatform read_platform(PullReader& r) {
  ReleaseManifestPlatform p;
  RecordShape shape{"struct ReleaseManifestPlatform", "struct ReleaseManifestPlatform with 2 elements",
                    kPlatformKeys, kPlatformRequired};
  r.read_record(shape, [&](std::size_t i) {
    if (i == 0) p.url = read_url(r); else p.signature = read_text(r);
  });
  return p;
}

std::map<std::string, ReleaseManifestPlatform> read_platforms(PullReader& r) {
  std::map<std::string, ReleaseManifestPlatform> out;
  r.read_map([&](const std::string& target) {
    // Tested before the entry is added: the 256th platform is still accepted and the 257th is
    // refused, before its value is read.
    if (out.size() == kMaxPlatforms) r.data(fmt::format("more than {} platforms", kMaxPlatforms));
    if (out.contains(target)) r.data(fmt::format("duplicate platform `{}`", target));
    out.emplace(target, read_platform(r));
  });
  return out;
}

RawRelease read_raw(PullReader& r) {
  RawRelease raw;
  // An array is read by position and needs all six elements, for example ["1.2.3", null, null,
  // null, url, signature]; otherwise the keys name the fields.
  const bool positional = r.peek() == '[';
  RecordShape shape = positional
      ? RecordShape{"struct InnerRemoteRelease", "struct InnerRemoteRelease with 6 elements", kReleasePositional,
                    kReleasePositionalRequired}
      : RecordShape{"struct InnerRemoteRelease", "struct InnerRemoteRelease with 6 elements", kReleaseKeys,
                    kReleaseObjectRequired};
  r.read_record(shape, [&](std::size_t i) {
    switch (i) {
      case 6:
      case 0: {
        // Catches an object with both "version" and "name", which would otherwise overwrite each
        // other.
        if (raw.version) r.data("duplicate field `version`");
        auto v = parse_version_lenient(read_text(r));
        if (!v) r.data(v.error());
        raw.version = std::move(*v);
        break;
      }
      case 1: raw.notes = read_optional_text(r); break;
      case 2: raw.pub_date = read_optional_text(r); break;
      case 3:
        // A null leaves `platforms` empty, so the answer is later treated as a single download.
        if (!r.take_null()) raw.platforms = read_platforms(r);
        break;
      case 4:
        if (!r.take_null()) raw.url = read_url(r);
        break;
      default: raw.signature = read_optional_text(r); break;
    }
  });
  if (!raw.version) r.data("missing field `version`");
  return raw;
}

}  // namespace

// A `platforms` value decides the form, even an empty object, and a top-level `url` or `signature`
// is then ignored. Without it both of those must be set. The date is checked for its format but
// kept as text.
tavro::support::Result<RemoteRelease, UpdaterError> RemoteRelease::read(std::string_view json_text) {
  auto raw = tavro::support::run_reader<RawRelease>(json_text, read_raw);
  if (!raw) return err(impl::from_json_error(raw.error()));
  RawRelease& r = *raw;
  if (r.pub_date && !qev::core::is_rfc3339_timestamp(*r.pub_date))
    return err(UpdaterError::json(fmt::format("invalid value for `pub_date`: `{}` is not an RFC 3339 date-time",
                                              *r.pub_date)));
  // The empty platform map is a placeholder that both successful paths below replace.
  RemoteRelease out{std::move(*r.version), std::move(r.notes), std::move(r.pub_date), StaticPlatforms{}};
  if (r.platforms) {
    out.data = StaticPlatforms{std::move(*r.platforms)};
    return out;
  }
  if (!r.url) return err(UpdaterError::json("the `url` field was not set on the updater response"));
  if (!r.signature) return err(UpdaterError::json("the `signature` field was not set on the updater response"));
  out.data = ReleaseManifestPlatform{std::move(*r.url), std::move(*r.signature)};
  return out;
}

namespace {

// A single download answers for whatever target is asked, since it names none. In the map the
// target must equal a key exactly, or the result is PlatformNotFound with that target.
template <class T, class Get>
tavro::support::Result<T, UpdaterError> lookup(const RemoteReleaseData& data, std::string_view target, Get get) {
  if (auto* dynamic = std::get_if<ReleaseManifestPlatform>(&data)) return get(*dynamic);
  const auto& platforms = std::get<StaticPlatforms>(data).platforms;
  auto it = platforms.find(std::string(target));
  if (it == platforms.end()) return err(UpdaterError::wrap(UpdaterErrorKind::PlatformNotFound, std::string(target)));
  return get(it->second);
}

}  // namespace

tavro::support::Result<Url, UpdaterError> RemoteRelease::download_url(std::string_view target) const {
  return lookup<Url>(data, target, [](const ReleaseManifestPlatform& p) { return p.url; });
}

tavro::support::Result<std::string, UpdaterError> RemoteRelease::signature(std::string_view target) const {
  return lookup<std::string>(data, target, [](const ReleaseManifestPlatform& p) { return p.signature; });
}

// Renders the release on one line, with platforms in the map's key order. Strings are quoted and
// escaped: notes of hi print as Some("hi"), absent notes as None. Doubled braces in the formats
// stand for literal ones.
std::string debug_form(const RemoteRelease& r) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? fmt::format("Some({:?})", *s) : std::string("None");
  };
  std::string data;
  if (auto* d = std::get_if<ReleaseManifestPlatform>(&r.data)) {
    data = fmt::format("Dynamic(ReleaseManifestPlatform {{ url: {:?}, signature: {:?} }})", d->url.text, d->signature);
  } else {
    std::string items;
    for (const auto& [k, p] : std::get<StaticPlatforms>(r.data).platforms)
      items += fmt::format("{}{:?}: ReleaseManifestPlatform {{ url: {:?}, signature: {:?} }}", items.empty() ? "" : ", ",
                           k, p.url.text, p.signature);
    data = fmt::format("Static {{ platforms: {{{}}} }}", items);
  }
  return fmt::format("RemoteRelease {{ version: {}, notes: {}, pub_date: {}, data: {} }}", to_text(r.version),
                     opt(r.notes), opt(r.pub_date), data);
}

}  // namespace qev::updater
