#pragma once
// The built-in root authorities of the signaling connection (generated table).
#include <span>
#include <string_view>

namespace qev::signal::impl {

struct TrustAnchor {
  std::string_view name;
  std::string_view pem;
};

std::span<const TrustAnchor> trust_anchors();

}  // namespace qev::signal::impl
