// Calls to saved contacts.
#include "qev/app/contacts/contact_calls.hpp"

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contacts/input.hpp"
#include "qev/app/surface/app_state.hpp"

namespace qev::app::contacts {

using tavro::support::Err;

// Starts a call to a stored contact. Clearing for the new call yields a generation, and the later
// steps count only while that generation is still the starting one. The contact is read on the
// blocking pool, its chat closed, its identity and link set, and the call started. Failures while
// reading the contact go through release_call_media, so the begun attempt is wound down with its
// error text.
boost::asio::awaitable<Outcome> join_contact(surface::App& app, std::string id) {
  auto normal = normalize_contact_id(id);
  if (!normal) co_return Err(std::string(kContactIdInvalid));
  auto got = calls::Calls::get(app);
  if (!got) co_return Err(got.error());
  auto calls = std::move(got).value();
  auto generation = co_await calls::clear_for_new_call(calls, app, std::nullopt);
  if (!generation) co_return Err(generation.error());
  const std::uint64_t gen = generation.value();
  // A later start supersedes this one: it then ends without effect.
  auto current = [&](const calls::CallState& c) { return c.generation == gen && c.starting; };
  {
    auto guard = co_await calls->lock();
    if (!current(calls->state())) co_return Outcome{};
  }
  auto secrets = app.managed().get<secret_store::Secrets>();
  if (!secrets)
    co_return co_await calls::release_call_media(std::string(kSecretsNotReady), calls, app, gen);
  auto contact = co_await calls::run_blocking(
      [secrets, key = std::move(*normal)] { return ContactsRecord(*secrets).get(key); });
  // Two layers: the outer result says whether the blocking step itself ran through, the inner one
  // is the store's answer.
  if (!contact)
    co_return co_await calls::release_call_media(std::string(kContactUnreadable), calls, app, gen);
  if (!*contact)
    co_return co_await calls::release_call_media(std::string(secret_store::text(contact->error())),
                                                 calls, app, gen);
  const Contact& c = contact->value();
  co_await contact_chat::close_for_call(app, c.id);
  {
    auto guard = co_await calls->lock();
    // Checked again, because reading the store and closing the chat both waited without the lock.
    if (!current(calls->state())) co_return Outcome{};
    // A contact without an identity writes nullopt, so no value from an earlier start remains.
    calls->state().awaited_identity =
        c.identity ? std::optional<std::string>(c.identity->str()) : std::nullopt;
    if (auto st = app.managed().get<state::AppState>())
      app.events().emit_snapshot(
          calls::snapshot_set_invite_link(*st, c.code, calls->deps().app_identifier, c.name));
  }
  co_return co_await calls::start_call(calls, app, calls::join_profile(app, c.code.str()), gen);
}

}  // namespace qev::app::contacts
