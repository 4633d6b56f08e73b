/*
 * Keeps track of which window may capture and of the requests made under each grant. Consent gives
 * a window a generation and a token; revoking erases both, so a later consent starts a new
 * lifetime and old tokens fail. Requests are kept per owner, meaning label and generation, in
 * tables guarded by a separate lock that the caller takes.
 */
#include "qev/app/ovidra/lifetimes.hpp"

#include "tavro/support/random.hpp"

namespace qev::app::ovidra {

namespace {

using tavro::support::err;

// One counter for all windows, so a window that is granted again gets another generation than
// before.
std::atomic<std::uint64_t> g_generation{1};

}  // namespace

// Accepts only the exact spelling that to_string writes. Text of 32 digits without hyphens fails
// on length, and a 36-character variant fails when the round trip gives different text.
std::optional<proto::Uuid> parse_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto id = proto::Uuid::parse(text);
  if (!id || id->to_string() != text) return std::nullopt;
  return id;
}

// Never returns 0: a counter at 7 gives 7 and moves to 8, while one at 0 gives 1.
std::uint64_t next_counter(std::atomic<std::uint64_t>& counter) {
  const std::uint64_t value = counter.fetch_add(1);
  return value == 0 ? 1 : value;
}

bool capture_window(std::string_view label) {
  return label == "settings" || label == "panel";
}

// Flag and watch start with the same value, so a request born stopped needs no send to wake its
// waiters.
OvidraCaptureRequest::OvidraCaptureRequest(bool stopped) : stopped_(stopped) {
  auto [tx, rx] = async::make_watch<bool>(stopped);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void OvidraCaptureRequest::stop() {
  bool expected = false;
  // Only the call that flips the flag sends; repeated stops do nothing.
  if (stopped_.compare_exchange_strong(expected, true)) tx_.send(true);
}

boost::asio::awaitable<void> OvidraCaptureRequest::wait_stopped() const {
  co_await rx_.wait_for([](bool stopped) { return stopped; });
}

// Repeated consent is harmless: while the lifetime lasts, the same generation and token come back.
// Only after a revoke has erased the entry are new ones made.
proto::Uuid OvidraWindowLifetimes::grant(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  auto [it, made] = windows_.try_emplace(label);
  if (made) it->second.generation = next_counter(g_generation);
  if (!it->second.token) it->second.token = proto::Uuid::random_v4();
  return *it->second.token;
}

std::optional<OvidraWindowOwner> OvidraWindowLifetimes::owner_of(const std::string& label) const {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.token) return std::nullopt;
  return OvidraWindowOwner{label, it->second.generation};
}

// Label, generation and token are compared under one lock, so they all belong to the same grant.
bool OvidraWindowLifetimes::token_matches(const OvidraWindowOwner& owner,
                                          const proto::Uuid& token) const {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(owner.label);
  return it != windows_.end() && it->second.generation == owner.generation &&
         it->second.token == token;
}

bool OvidraWindowLifetimes::is_current(const OvidraWindowOwner& owner) const {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(owner.label);
  return it != windows_.end() && it->second.token && it->second.generation == owner.generation;
}

// Forgets the window at once but leaves its requests, which sit under the other lock. The returned
// owner is the key for fetching them with take_table.
std::optional<OvidraWindowOwner> OvidraWindowLifetimes::revoke(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  std::optional<OvidraWindowOwner> owner;
  if (it->second.token) owner = OvidraWindowOwner{label, it->second.generation};
  windows_.erase(it);
  return owner;
}

// Locks nothing itself; the caller holds captures_lock. An owner without requests gives an empty
// table.
RequestTable OvidraWindowLifetimes::take_table(const OvidraWindowOwner& owner) {
  RequestTable out;
  if (auto it = captures_.find(owner); it != captures_.end()) {
    out = std::move(it->second);
    captures_.erase(it);
  }
  return out;
}

Result<std::shared_ptr<OvidraCaptureRequest>> OvidraWindowLifetimes::register_request(
    RequestTable& table, const proto::Uuid& id) {
  // Also refuses an id that a cancel put there first, which keeps a cancelled start from running.
  if (table.contains(id)) return err(std::string(kRequestReused));
  if (table.size() >= kRequestLimit) return err(std::string(kTooManyRequests));
  auto request = std::make_shared<OvidraCaptureRequest>();
  table.emplace(id, request);
  return request;
}

Result<std::shared_ptr<OvidraCaptureRequest>> OvidraWindowLifetimes::request_for_cancel(
    RequestTable& table, const proto::Uuid& id) {
  // Looked up before the limit is checked, so a known request can be stopped even when the table
  // is full. Only an unknown id needs room.
  if (auto it = table.find(id); it != table.end()) return it->second;
  if (table.size() >= kRequestLimit) return err(std::string(kTooManyRequests));
  auto request = std::make_shared<OvidraCaptureRequest>(true);
  table.emplace(id, request);
  return request;
}

Result<std::string> ovidra_consent(surface::App& app, const std::string& window) {
  if (!capture_window(window)) return err(std::string(kWindowRefused));
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  if (!registry) return err(std::string(kRegistryNotReady));
  return registry->grant(window).to_string();
}

Result<OvidraWindowOwner> ovidra_window_check(surface::App& app, const std::string& window,
                                              std::string_view owner_token) {
  const auto token = parse_canonical_uuid(owner_token);
  if (!token) return err(std::string(kTokenInvalid));
  if (!capture_window(window)) return err(std::string(kWindowRefused));
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  if (!registry) return err(std::string(kConsentFirst));
  auto owner = registry->owner_of(window);
  if (!owner) return err(std::string(kConsentFirst));
  // The owner was read under an earlier lock. If the window was revoked or granted anew since, the
  // generation no longer matches and the token is refused.
  if (!registry->token_matches(*owner, *token)) return err(std::string(kTokenExpired));
  return std::move(*owner);
}

Result<void> ovidra_window_lease_valid(surface::App& app, const std::string& window,
                                       std::string_view owner_token,
                                       const OvidraWindowOwner& expected) {
  auto owner = ovidra_window_check(app, window, owner_token);
  if (!owner) return err(owner.error());
  // The token may be good for the window's present lifetime while the caller began under another
  // one; that counts as expired too.
  if (owner.value() != expected) return err(std::string(kTokenExpired));
  return {};
}

}  // namespace qev::app::ovidra
