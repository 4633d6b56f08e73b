/*
 * Answers a window that asks for the phase of its capture, either the latest known phase at once
 * or the next change. Both commands check the window and its token, look the capture up under the
 * Calls lock, obtain a phase and hand it to finish, which builds the reply and then repeats the
 * checks. A Ready phase also gets an identity, derived on the blocking pool from the phase's
 * signature. The phase source moves out of the capture during a wait and goes back afterwards,
 * guarded by a wait lock and a source lock taken in that order.
 */
#include "qev/app/ovidra/phases.hpp"

#include <cmath>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/contacts/service.hpp"
#include "qev/core/ids.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::app::ovidra {

namespace {

using tavro::support::err;
using K = media::OvidraPhase::Kind;

std::string_view phase_text(K kind) {
  switch (kind) {
    case K::Preparing:
      return "preparing";
    case K::Listening:
      return "listening";
    case K::Ready:
      return "ready";
    case K::Retry:
      return "retry";
    case K::Failed:
      return "failed";
  }
  // Reached for a kind that none of the cases names, which is then reported as failed.
  return "failed";
}

// The capture that the caller may read, under the Calls lock.
boost::asio::awaitable<Result<std::shared_ptr<OvidraCapture>>> checked_capture(
    surface::App& app, const OvidraWindowOwner& owner, const std::string& window,
    std::uint64_t session_id) {
  auto got = calls::Calls::get(app);
  if (!got) co_return err(got.error());
  auto calls = std::move(got).value();
  auto guard = co_await calls->lock();
  const calls::CallState& state = calls->state();
  const auto& c = state.ovidra;
  // The null test has to come first because the other tests dereference c. Every mismatch yields
  // the same text, so the caller cannot tell which condition failed.
  if (!c || !c->in_slot(state) || c->request()->stopped() || c->session_id() != session_id ||
      c->owner() != owner || owner.label != window)
    co_return err(std::string(kNotThisCapture));
  // The returned pointer keeps the capture alive once the guard is gone, but not its place in the
  // slot. That is why finish runs this check a second time.
  co_return c;
}

// The re-checks before a reply, and the reply.
boost::asio::awaitable<PhaseAnswer> finish(surface::App& app,
                                           const std::shared_ptr<OvidraCapture>& capture,
                                           std::optional<media::OvidraPhase> phase,
                                           const OvidraWindowOwner& owner,
                                           const std::string& window,
                                           const std::string& owner_token) {
  // Built before the re-checks because deriving an identity can suspend for a while, and the
  // window or the capture may change in that time.
  auto reply =
      co_await ovidra_phase_reply(app, phase, capture->session_id(), capture->permissions());
  if (!reply) co_return reply;
  if (auto again = co_await checked_capture(app, owner, window, capture->session_id()); !again)
    co_return err(again.error());
  if (auto valid = ovidra_window_lease_valid(app, window, owner_token, capture->owner()); !valid)
    co_return err(valid.error());
  co_return reply;
}

}  // namespace

nlohmann::ordered_json OvidraCapturePhase::to_json() const {
  nlohmann::ordered_json out;
  out["sessionId"] = session_id;
  out["phase"] = phase_text(phase.kind);
  out["permissions"] = {{"microphone", permissions.microphone}, {"camera", permissions.camera}};
  out["progress"] = progress;
  // The key is written even without an identity, with null as its value.
  out["identity"] = identity ? nlohmann::ordered_json(*identity) : nlohmann::ordered_json(nullptr);
  return out;
}

// Has three outcomes: an error when the secrets are not there, the record cannot be read or the
// seed does not decode; an empty optional when no record is stored; otherwise the identity as
// text. It reads the store synchronously, so ovidra_phase_reply calls it on the blocking pool.
Result<std::optional<std::string>> derive_from_secret_store(
    surface::App& app, const std::array<std::uint8_t, 5>& signature) {
  auto secrets = app.managed().get<secret_store::Secrets>();
  if (!secrets) return err(std::string(contacts::kSecretsNotReady));
  auto stored = secret_store::ContactIdentityRecord(*secrets).read();
  if (!stored) return err(std::string(secret_store::text(stored.error())));
  if (!stored.value()) return std::optional<std::string>{};
  auto seed = tavro::support::base64_decode(stored.value()->seed.view());
  if (!seed) return err(std::string(kIdentityFailed));
  auto identity = core::OvidraIdentity::derive(signature, *seed);
  std::fill(seed->begin(), seed->end(), std::uint8_t{0});
  return std::optional<std::string>(identity.str());
}

boost::asio::awaitable<PhaseAnswer> ovidra_phase_reply(surface::App& app,
                                                       std::optional<media::OvidraPhase> phase,
                                                       std::uint64_t session_id,
                                                       OvidraPermissions permissions) {
  // Having no phase is a success with an empty reply, not an error.
  if (!phase) co_return std::optional<OvidraCapturePhase>{};
  OvidraCapturePhase reply{session_id, *phase, std::move(permissions), 0.0, std::nullopt};
  // Progress counts while listening: 1.7 becomes 1.0 and -0.2 becomes 0.0. The finite test comes
  // first because std::clamp does not bring NaN into range. Other kinds keep the 0.0 set above,
  // except Ready.
  if (phase->kind == K::Listening)
    reply.progress = std::isfinite(phase->progress) ? std::clamp(phase->progress, 0.0, 1.0) : 0.0;
  if (phase->kind == K::Ready) {
    auto source = app.managed().get<OvidraIdentitySource>();
    const auto signature = phase->signature;
    // A registered source with a derive function takes precedence over the secret store.
    auto derived = co_await calls::run_blocking([&app, source, signature] {
      return source && source->derive ? source->derive(signature)
                                      : derive_from_secret_store(app, signature);
    });
    // Two results are nested here. The outer one fails when the blocking work gave no result and
    // gets a fixed text; the inner one carries the derivation's own error.
    if (!derived) co_return err(std::string(kIdentityFailed));
    if (!*derived) co_return err(derived->error());
    // May stay empty when no record is stored; the reply is still Ready with progress 1.0.
    reply.identity = std::move(derived->value());
    reply.progress = 1.0;
  }
  co_return std::optional<OvidraCapturePhase>(std::move(reply));
}

boost::asio::awaitable<PhaseAnswer> ovidra_capture_latest_phase(surface::App& app,
                                                                std::uint64_t session_id,
                                                                std::string owner_token,
                                                                std::string window) {
  auto owner = ovidra_window_check(app, window, owner_token);
  if (!owner) co_return err(owner.error());
  auto capture = co_await checked_capture(app, owner.value(), window, session_id);
  if (!capture) co_return err(capture.error());
  auto phase = capture.value()->latest_phase();
  // Peeks at the source when no phase has been recorded yet. While ovidra_capture_next_phase is
  // waiting, the slot is empty, so the phase stays unset and the reply is empty.
  if (!phase) {
    auto guard = co_await capture.value()->phase_source_lock().lock();
    if (const auto& source = capture.value()->phase_source()) phase = source->peek();
  }
  co_return co_await finish(app, capture.value(), phase, owner.value(), window, owner_token);
}

boost::asio::awaitable<PhaseAnswer> ovidra_capture_next_phase(surface::App& app,
                                                              std::uint64_t session_id,
                                                              std::string owner_token,
                                                              std::string window) {
  auto owner = ovidra_window_check(app, window, owner_token);
  if (!owner) co_return err(owner.error());
  auto checked = co_await checked_capture(app, owner.value(), window, session_id);
  if (!checked) co_return err(checked.error());
  auto capture = std::move(checked).value();
  std::optional<media::OvidraPhase> phase;
  {
    // Admits one waiter at a time. A second one entering early would find the source slot empty
    // and answer with no phase instead of waiting.
    auto wait_guard = co_await capture->phase_wait_lock().lock();
    std::optional<OvidraPhaseSource> source;
    {
      auto guard = co_await capture->phase_source_lock().lock();
      // Taking the source out lets the source lock go before the wait, so a release or a request
      // for the latest phase is not held up by it.
      source = std::exchange(capture->phase_source(), std::nullopt);
    }
    if (source) {
      for (;;) {
        const std::uint64_t generation = co_await source->phases.changed(source->seen);
        if (generation <= source->seen) break;  // closed: the worker has ended
        // The value is read together with its own generation, since it may have moved on after the
        // wake-up. Waking on 4 and reading at 5 stores 5, so the same value is not delivered
        // again; the one at 4 is skipped.
        auto [value, seen] = source->phases.get_with_generation();
        source->seen = seen;
        if (source->stop_requested && source->stop_requested()) break;
        // The generation is already marked as seen, so the loop waits for a newer value rather
        // than spinning on this one.
        if (!source->consistent(value)) continue;
        phase = value;
        break;
      }
      if (phase) capture->set_latest_phase(*phase);
      // After a terminal phase or a stop the source is dropped, and later calls find the slot
      // empty. The stop test also keeps a source from going back into a slot that a release has
      // already cleared.
      if (phase && !terminal(*phase) && !capture->request()->stopped()) {
        auto guard = co_await capture->phase_source_lock().lock();
        capture->phase_source() = std::move(source);
      }
    }
  }
  co_return co_await finish(app, capture, phase, owner.value(), window, owner_token);
}

}  // namespace qev::app::ovidra
