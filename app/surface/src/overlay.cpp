#include "qev/app/surface/overlay.hpp"

#include <charconv>
#include <cmath>

namespace qev::app::surface::overlay {

bool Revision::record(const state::AppSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  const std::uint64_t r = snapshot.revision;
  if ((applied_ && *applied_ >= r) || (pending_ && r < *pending_)) return false;
  pending_ = r;
  slot_ = snapshot;
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::optional<state::AppSnapshot> Revision::take() {
  std::lock_guard lock(mu_);
  if (!slot_ || (applied_ && *applied_ >= slot_->revision)) {
    slot_.reset();
    scheduled_ = false;
    return std::nullopt;
  }
  return std::exchange(slot_, std::nullopt);
}

void Revision::applied(std::uint64_t revision) {
  std::lock_guard lock(mu_);
  applied_ = applied_ ? std::max(*applied_, revision) : revision;
}

bool Revision::superseded(std::uint64_t revision) const {
  std::lock_guard lock(mu_);
  return pending_ && revision < *pending_;
}

bool Revision::unschedule() {
  std::lock_guard lock(mu_);
  scheduled_ = slot_.has_value();
  return scheduled_;
}

bool Revision::scheduled() const {
  std::lock_guard lock(mu_);
  return scheduled_;
}

std::optional<Target> overlay_target(const state::AppSnapshot& s, bool enable) {
  const auto& sh = s.share;
  if (!enable || !sh.region) return std::nullopt;
  const bool window = sh.surface == forms::SurfaceKind::Window;
  bool allowed = false;
  switch (s.shell.os) {
    case core::Os::Windows:
      allowed = window || sh.exclusion_verified;
      break;
    case core::Os::Macos:
      allowed = s.shell.session == forms::Session::Macos && (window || sh.exclusion_verified);
      break;
    case core::Os::Linux:
      // A monitor share keeps the application's own windows out, the overlay among them.
      allowed = s.shell.session == forms::Session::X11 && (window || sh.exclusion_verified);
      break;
  }
  const auto& r = *sh.region;
  if (!allowed || s.join.state != forms::JoinState::InCall ||
      sh.state != forms::ShareState::Sharing || !sh.sharer || *sh.sharer != s.me.id ||
      !std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
      !std::isfinite(r.height) || sh.surface_policy.hud == forms::HudPolicy::Denied ||
      r.width <= 0 || r.height <= 0)
    return std::nullopt;
  return Target{r.x, r.y, r.width, r.height};
}

std::optional<std::uint64_t> parse_window_source_id(std::string_view id) {
  constexpr std::string_view kPrefix = "window:";
  if (id.size() <= 6 || !id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  digits = digits.substr(0, digits.find(':'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::pair<std::uint32_t, std::uint32_t> overlay_size(double width, double height) {
  const auto side = [](double v) -> std::uint32_t {
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
  };
  return {side(width), side(height)};
}

}  // namespace qev::app::surface::overlay
