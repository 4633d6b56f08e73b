#pragma once
// UpdaterError: the one error of the updater. Its text is its only outward form;
// kinds that wrap another facility's error show that error's own text.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qev::updater {

enum class UpdaterErrorKind {
  NoEndpoints,
  Io,
  Json,
  NoValidRelease,
  NoExtractPath,
  UrlParse,
  HttpClient,
  PlatformNotFound,
  NoFallbackPlatform,
  Network,
  Signature,
  Base64,
  SignatureNotText,
  Archive,
  MissingInstaller,
  InvalidPackageFormat,
  InvalidHeaderValue,
  InvalidHeaderName,
  DateFormat,
  InsecureEndpoint,
  SignedVersionMismatch,
  SignedVersionMissing,
  Shell,
  // The download's own bounds: a package above the size ceiling, an address
  // without https while insecure transport is not allowed.
  PackageTooLarge,
  InsecureDownload,
};

// A JSON reading failure; the position is known for failures inside the text.
struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct UpdaterError {
  UpdaterErrorKind kind;
  // The wrapped facility's message, the target name, the signature text, the
  // network message, the signed version or the size ceiling, by kind.
  std::string detail;
  // SignedVersionMismatch: the announced version.
  std::string announced;
  // NoFallbackPlatform: the target names tried, in order.
  std::vector<std::string> targets;
  std::optional<JsonPosition> position;  // Json only

  static UpdaterError plain(UpdaterErrorKind k) { return {k, {}, {}, {}, {}}; }
  static UpdaterError wrap(UpdaterErrorKind k, std::string message) { return {k, std::move(message), {}, {}, {}}; }
  static UpdaterError json(std::string message, std::optional<JsonPosition> at = std::nullopt) {
    return {UpdaterErrorKind::Json, std::move(message), {}, {}, at};
  }
  static UpdaterError no_fallback(std::vector<std::string> tried) {
    return {UpdaterErrorKind::NoFallbackPlatform, {}, {}, std::move(tried), {}};
  }
  static UpdaterError mismatch(std::string signed_version, std::string announced_version) {
    return {UpdaterErrorKind::SignedVersionMismatch, std::move(signed_version), std::move(announced_version), {}, {}};
  }
};

std::string text(const UpdaterError& e);

}  // namespace qev::updater
