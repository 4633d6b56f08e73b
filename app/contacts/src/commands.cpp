// The contact commands.
#include "qev/app/contacts/commands.hpp"

#include "qev/app/calls/call_commands.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contacts/contact_calls.hpp"
#include "qev/app/contacts/contact_exchange.hpp"
#include "qev/app/contacts/identity.hpp"
#include "qev/app/contacts/input.hpp"
#include "qev/app/engine_bridge/settings_commands.hpp"

namespace qev::app::contacts {

using tavro::support::Err;

// Carries out the page's contact commands and binds them. Handlers read their arguments, reply to
// unusable ones and pass the rest to run_command; loading alone is answered directly. Adding and
// removing check their input first, then hand one change to the Contacts service, whose outcome
// becomes the reply. Loading needs the free start view, then the service's gate. The display name
// is not contact data and goes through the settings instead.
Outcome load_contacts(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  if (!st || !start_view_free(st->snapshot())) return Err(std::string(kNotFreeView));
  auto service = Contacts::get(app);
  if (!service) return Err(std::string(kServiceNotReady));
  auto gate = service->load_gate();
  // The chats are loaded only once the gate has let the list through; a refusal is returned as it
  // came.
  if (gate) contact_chat::load_all(app);
  return gate;
}

// The lengths are checked before parsing, so oversized input never reaches the parser. size()
// counts bytes, so an umlaut in UTF-8 counts as two, and a name of exactly the limit still passes.
// The code and the optional identity both come from the parsed input, while the name is passed on
// as given.
boost::asio::awaitable<Outcome> add_contact(surface::App& app, std::string name,
                                            std::string input) {
  if (name.size() > kContactNameLimit || input.size() > kContactInputLimit)
    co_return Err(std::string(kContactInputTooLong));
  auto parsed = parse_contact_input(input);
  if (!parsed) co_return Err(parsed.error());
  auto service = Contacts::get(app);
  if (!service) co_return Err(std::string(kServiceNotReady));
  co_return co_await service->change(
      AddContact{std::move(name), std::move(parsed->code), std::move(parsed->identity)});
}

boost::asio::awaitable<Outcome> remove_contact(surface::App& app, std::string id) {
  // Any UUID form is taken and compared in the stored lower-case hyphenated form.
  auto normal = normalize_contact_id(id);
  if (!normal) co_return Err(std::string(kContactIdInvalid));
  auto service = Contacts::get(app);
  if (!service) co_return Err(std::string(kServiceNotReady));
  co_return co_await service->change(RemoveContact{std::move(*normal)});
}

// The patch holds just `profile.displayName`, and the answer of apply_settings_patch is returned
// unchanged.
boost::asio::awaitable<Outcome> set_display_name(surface::App& app, std::string name) {
  co_return co_await engine_bridge::apply_settings_patch(
      app, nlohmann::json{{"profile", nlohmann::json{{"displayName", std::move(name)}}}});
}

// One call binds the exchange and chat commands too, so the caller needs no other function for
// them. Handlers capture `app` by reference, so it must outlive the dispatch.
void bind_contact_commands(surface::App& app, commands::Dispatch& dispatch) {
  bind_contact_exchange_commands(app, dispatch);
  bind_contact_chat_commands(app, dispatch);
  dispatch.bind("load_contacts", [&app](commands::Call call) {
    // load_contacts is no coroutine, so it is answered without run_command. The ok says that the
    // gate was passed, not that the list has been read.
    if (auto out = load_contacts(app); !out) return call.reply.fail(out.error());
    call.reply.ok(nullptr);
  });
  dispatch.bind("add_contact", [&app](commands::Call call) {
    auto name = commands::arg<std::string>(call, "name");
    if (!name) return call.reply.fail(name.error());
    auto input = commands::arg<std::string>(call, "input");
    if (!input) return call.reply.fail(input.error());
    // The lambda passes its strings by value, so the coroutine owns copies and does not depend on
    // the lambda's captures.
    calls::run_command(app, std::move(call),
                       [&app, n = std::move(name).value(), i = std::move(input).value()] {
                         return add_contact(app, n, i);
                       });
  });
  dispatch.bind("remove_contact", [&app](commands::Call call) {
    auto id = commands::arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    calls::run_command(app, std::move(call),
                       [&app, i = std::move(id).value()] { return remove_contact(app, i); });
  });
  dispatch.bind("join_contact", [&app](commands::Call call) {
    auto id = commands::arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    calls::run_command(app, std::move(call),
                       [&app, i = std::move(id).value()] { return join_contact(app, i); });
  });
  dispatch.bind("set_identity_enabled", [&app](commands::Call call) {
    auto enabled = commands::arg<bool>(call, "enabled");
    if (!enabled) return call.reply.fail(enabled.error());
    calls::run_command(app, std::move(call),
                       [&app, e = enabled.value()] { return set_identity_enabled(app, e); });
  });
  dispatch.bind("load_identity", [&app](commands::Call call) {
    calls::run_command(app, std::move(call), [&app] { return load_identity(app); });
  });
  dispatch.bind("set_display_name", [&app](commands::Call call) {
    auto name = commands::arg<std::string>(call, "name");
    if (!name) return call.reply.fail(name.error());
    calls::run_command(app, std::move(call),
                       [&app, n = std::move(name).value()] { return set_display_name(app, n); });
  });
}

}  // namespace qev::app::contacts
