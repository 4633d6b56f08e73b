#pragma once
// The pages of the windows, served from the page scheme with a strict
// content-security policy.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qev::app::surface {

inline constexpr std::string_view kPageScheme = "qev-app";
// The one origin granted commands: "qev-app://localhost".
inline constexpr std::string_view kPageOrigin = "qev-app://localhost";

// Sent with every page: nothing but our own scripts, styles and pictures, the
// frame scheme for frames, no frames, workers, forms or plug-ins.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src qev-frames:; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'";
inline constexpr std::string_view kPermissionsPolicy = "display-capture=(), clipboard-read=()";

struct Page {
  std::string content_type;
  std::span<const std::uint8_t> bytes;  // lives as long as the source
};
// A page by its path ("/panel.html").
using PageSource = std::function<std::optional<Page>(std::string_view path)>;

// The pages of web/, embedded at build time.
std::optional<Page> embedded_page(std::string_view path);
// "text/html; charset=utf-8" and friends, by extension.
std::string content_type_for(std::string_view path);

}  // namespace qev::app::surface
