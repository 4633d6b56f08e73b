// The contacts' hooks on the engine bridge module.
#include "qev/app/contacts/module.hpp"

#include <boost/asio/co_spawn.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_service.hpp"
#include "qev/app/contact_chat/client.hpp"
#include "qev/app/contact_chat/engine_sessions.hpp"
#include "qev/app/contacts/commands.hpp"
#include "qev/app/contacts/contact_exchange.hpp"
#include "qev/app/contacts/identity.hpp"
#include "qev/app/contacts/service.hpp"
#include "qev/app/engine_bridge/module.hpp"
#include "qev/app/surface/services.hpp"
#include "qev/engine/clock.hpp"
#include "qev/engine/signaling.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::contacts {

namespace {

// Hands the chat service only id, name and key text. The invite code stays behind and is looked up
// by id when a session or a probe needs it.
std::vector<contact_chat::StoredContact> chat_contacts(const ContactList& list) {
  std::vector<contact_chat::StoredContact> out;
  for (const auto& c : list)
    out.push_back({c.id, c.name, c.identity ? std::optional(c.identity->str()) : std::nullopt});
  return out;
}

// The door's chat visitors go to the contact chat service (a queued request; never blocks).
class DoorVisitorsToChats final : public calls::DoorVisitorSink {
 public:
  explicit DoorVisitorsToChats(surface::App& app) : app_(app) {}
  void set_door_visitors(std::set<std::string> visitors) override {
    contact_chat::door_presence(app_, std::move(visitors));
  }

 private:
  // A plain reference: the app has to outlive this sink, which the app's own managed state holds.
  surface::App& app_;
};

// The contact chat's blocking steps, apart from the call service's pool: a
// session start waiting there for the Calls lock never holds up a call
// start's own blocking steps.
boost::asio::thread_pool& chat_pool() {
  // Built on first use and shared by all later callers. With two threads, a third blocking chat
  // step waits until one of them is free.
  static boost::asio::thread_pool pool(2);
  return pool;
}

using Text = std::string;
template <class T>
using Read = tavro::support::Result<T, Text>;

// What a chat session starts with: read on the blocking pool.
Read<contact_chat::ChatSessionContext> chat_session_context(
    surface::App& app, const std::shared_ptr<secret_store::Secrets>& secrets) {
  if (!secrets) return tavro::support::err(Text(contact_chat::kNotReady));
  // Turn credential, identity and contacts below all come from this one snapshot, so a change made
  // meanwhile can't mix old and new values among them.
  auto snap = secrets->snapshot();
  if (!snap) return tavro::support::err(Text(secret_store::text(snap.error())));
  contact_chat::ChatSessionContext c;
  const auto profile = calls::join_profile(app, {});
  c.settings = profile.settings;
  c.display_name = profile.display_name;
  c.app_version = profile.app_version;
  if (auto state = app.managed().get<state::AppState>())
    c.door_enabled = state->snapshot().door.enabled;
  if (snap->turn_credential) c.turn_credential = std::string(snap->turn_credential->view());
  if (snap->identity) c.contact_signer = *snap->identity;
  if (snap->contacts) {
    // Decodes the text already in the snapshot instead of loading the record again. A list that
    // can't be decoded fails the whole context, while a missing list just leaves the contacts
    // empty.
    auto list = ContactsRecord::decode(snap->contacts->view());
    if (!list) return tavro::support::err(Text(secret_store::text(list.error())));
    for (const auto& contact : list.value())
      if (contact.identity) c.contacts.emplace_back(contact.identity->str(), contact.name);
  }
  // Read, never made here.
  auto room = secret_store::PersonalRoomRecord(*secrets).load();
  // A failed room read doesn't stop the session context: the error text travels in own_room_error,
  // and own_room stays empty both then and when no room is stored.
  if (!room)
    c.own_room_error = Text(secret_store::text(room.error()));
  else if (room.value())
    c.own_room = room.value()->str();
  return c;
}

// The engine's chat sessions, with the media engine the calls use.
std::shared_ptr<contact_chat::EngineSessionStarter> chat_starter(
    surface::App& app, std::shared_ptr<secret_store::Secrets> secrets,
    std::shared_ptr<engine::SignalingConnector> connector) {
  contact_chat::EngineSessionDeps d;
  d.executor = app.runtime().executor();
  d.connector = std::move(connector);
  // Stored as a callable so that settings, credentials and contacts are read when a session asks
  // for them, not once at set-up.
  d.context = [&app, secrets] { return chat_session_context(app, secrets); };
  d.receive_folders = contact_chat_receive_folders(app);
  d.contact_room = [secrets](const contact_chat::StoredContact& c) -> std::optional<Text> {
    if (!secrets) return std::nullopt;
    // Looks the code up by id at the time of the call, so a contact removed since the list was
    // handed out yields no room. A store error gives the same empty answer.
    auto stored = ContactsRecord(*secrets).get(c.id);
    if (!stored) return std::nullopt;
    return stored.value().code.str();
  };
  d.factory = [&app]() -> Read<std::shared_ptr<rtc::RtcFactory>> {
    auto calls = calls::Calls::get(app);
    if (!calls) return tavro::support::err(Text(contact_chat::kNoMediaEngine));
    // Held until the factory is returned, so two callers can't both set up the media engine on the
    // same Calls state. This wait blocks its thread, which is why chat steps have a pool of their
    // own.
    auto guard = calls.value()->lock_blocking();
    return calls::ensure_native_media_engine(*calls.value(), calls.value()->state(), app.env());
  };
  return std::make_shared<contact_chat::EngineSessionStarter>(std::move(d));
}

// The contact chat service over the stored contacts and the data folder's "chats".
void spawn_chats(surface::App& app) {
  // Makes a repeated set-up harmless: a second service would work on the same contacts and chats
  // folder.
  if (app.managed().get<contact_chat::ContactChatsHandle>()) return;
  auto secrets = app.managed().get<secret_store::Secrets>();
  auto executor = app.runtime().executor();
  auto connector = engine::websocket_connector(executor);
  auto clock = engine::real_clock(executor);
  // Shared three ways: the service gets it through its deps, the callback at the end ties it to
  // the service handle, and that callback keeps it alive until then.
  auto starter = chat_starter(app, secrets, connector);
  contact_chat::ServiceDeps d;
  d.app_state = app.managed().get<state::AppState>();
  d.emit = [&app](const state::AppSnapshot& s) { app.events().emit_snapshot(s); };
  d.clock = clock;
  d.blocking = chat_pool().get_executor();
  d.sessions = starter;
  // The peek is built once, when the lambda is created, and reused by every probe. It shares the
  // connector and clock made above.
  d.probe = [&app, secrets, peek = door_peek(connector, clock)](
                std::string id) -> boost::asio::awaitable<std::optional<std::uint8_t>> {
    // The store read can block, so it runs on the blocking pool while the coroutine waits. The
    // code is copied into a SecretString before the stored contact goes out of scope.
    auto code =
        co_await calls::run_blocking([secrets, id]() -> std::optional<crypto::SecretString> {
          if (!secrets) return std::nullopt;
          auto stored = ContactsRecord(*secrets).get(id);
          if (!stored) return std::nullopt;
          return crypto::SecretString(stored.value().code.str());
        });
    auto state = app.managed().get<state::AppState>();
    // Three different misses end here alike: the blocking step gave no result, the contact or its
    // code could not be read, or there is no app state to take the signaling address from. The
    // caller sees "unknown" for each, not an error.
    if (!code || !*code || !state) co_return std::nullopt;
    auto status = co_await peek(state->snapshot().settings.signaling.url, std::move(**code));
    if (!status) co_return std::nullopt;
    co_return static_cast<std::uint8_t>(*status);
  };
  if (auto slot = app.managed().get<engine_bridge::SettingsStoreSlot>()) {
    // The slot's mutex guards the store while its folder is read. Without a slot, chats_folder
    // keeps its default value.
    std::lock_guard lock(slot->mutex);
    d.chats_folder = slot->store.data_folder() / "chats";
  }
  d.load_contacts =
      [secrets]() -> tavro::support::Result<std::vector<contact_chat::StoredContact>, std::string> {
    if (!secrets) return tavro::support::err(std::string(contact_chat::kNotReady));
    auto list = ContactsRecord(*secrets).load();
    if (!list) return tavro::support::err(std::string(secret_store::text(list.error())));
    return chat_contacts(list.value());
  };
  // Saves the partner described by a card and returns the whole new list, so the chat service can
  // replace its own copy. The code and the key must both parse, otherwise nothing is written.
  d.remember_contact = [&app, secrets](const std::string& name,
                                       const contact_chat::PartnerCard& card)
      -> tavro::support::Result<std::vector<contact_chat::StoredContact>, std::string> {
    if (!secrets) return tavro::support::err(std::string(contact_chat::kNotReady));
    auto code = core::InviteCode::parse(card.code);
    auto identity = core::PublicKeyHandle::parse(card.key);
    if (!code || !identity) return tavro::support::err(std::string(contact_chat::kContactNotSaved));
    // The seed is optional twice over: a card without one and a card whose seed doesn't parse both
    // leave this empty, and the contact is saved without a seed.
    std::optional<core::OvidraIdentity> seed;
    if (card.seed)
      if (auto parsed = core::OvidraIdentity::parse(*card.seed)) seed = *parsed;
    // Taken before remember, which takes the contacts lock inside, and held until the lambda
    // returns, so the snapshot is published before another exclusive change can start.
    auto claim = secrets->begin_exclusive();
    if (!claim) return tavro::support::err(std::string(secret_store::text(claim.error())));
    auto list = ContactsRecord(*secrets).remember(name, *code, *identity, seed);
    if (!list) return tavro::support::err(std::string(secret_store::text(list.error())));
    if (auto st = app.managed().get<state::AppState>())
      app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
        // The visible items are rebuilt from the saved list together with the current unread
        // counts, so storing a contact doesn't wipe the unread marks of the others.
        update_contacts_snapshot(
            s.contacts, contact_items(list.value(), contact_chat::contact_chat_unread_counts(app)));
      }));
    return chat_contacts(list.value());
  };
  // The result is used unchecked because new_contact_id writes its text with Uuid::to_string,
  // which the same type reads back.
  d.new_id = [] { return *proto::Uuid::parse(new_contact_id()); };
  // A clock that gives no time yields 0 here, not an error.
  d.unix_millis = [] { return static_cast<std::int64_t>(calls::unix_millis_now().value_or(0)); };
  // The sessions report to the service from their first event on.
  contact_chat::spawn_contact_chats(
      app, std::move(d),
      [starter](const std::shared_ptr<contact_chat::ContactChatsHandle>& handle) {
        starter->deliver_to(handle);
      });
  // Registered last, once the chat service that receives the visitors has been spawned.
  app.managed().manage<calls::DoorVisitorSink>(std::make_shared<DoorVisitorsToChats>(app));
}

// A text confirmed just before the quit must not go out again after the
// restart: the quit waits for its history write.
class PanelContacts final : public surface::ContactsLifecycle {
 public:
  // Holds the service weakly, so this object doesn't prolong its life; once the service is gone,
  // starting and stopping the refresh do nothing.
  PanelContacts(surface::App& app, std::weak_ptr<Contacts> service)
      : app_(app), service_(std::move(service)) {}
  void start_refresh() override {
    if (auto s = service_.lock()) s->start_refresh();
  }
  void stop_refresh() override {
    if (auto s = service_.lock()) s->stop_refresh();
  }
  void save_on_quit(surface::Done done) override {
    // The completion handler ignores the exception it is given and calls done either way, so a
    // failed wind-down can't keep the quit waiting. It runs only after wind_down has finished.
    boost::asio::co_spawn(app_.runtime().executor(), contact_chat::wind_down(app_),
                          [done = std::move(done)](std::exception_ptr) { done(); });
  }

 private:
  surface::App& app_;
  std::weak_ptr<Contacts> service_;
};

}  // namespace

std::shared_ptr<surface::ContactsLifecycle> contacts_lifecycle(surface::App& app,
                                                               std::weak_ptr<Contacts> service) {
  return std::make_shared<PanelContacts>(app, std::move(service));
}

namespace {

// Wraps another module and keeps its name, so the rest of the application sees a single module.
// Each hook calls the inner module first and then adds the contacts' part; events and launches are
// passed on unchanged.
class WithContacts final : public surface::SurfaceModule {
 public:
  explicit WithContacts(std::shared_ptr<surface::SurfaceModule> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  void register_state(surface::App& app) override {
    inner_->register_state(app);
    // Started by the engine bridge's set-up once the secret store is open.
    engine_bridge::set_identity_load(
        app, [&app](const std::filesystem::path&) { return load_identity_at_start(app); });
    // The identity load above is set each time, but an already registered service is kept, along
    // with its lifecycle object.
    if (Contacts::get(app)) return;
    auto executor = app.runtime().executor();
    // A connector of its own, used only by the status peeks.
    auto service = Contacts::register_service(
        app, door_peek(engine::websocket_connector(executor), engine::real_clock(executor)));
    app.managed().manage<surface::ContactsLifecycle>(contacts_lifecycle(app, service));
  }
  surface::VoidResult setup(surface::App& app) override {
    // A failed inner set-up is returned at once, so neither the save hook nor the chats are put on
    // top of a half-started application.
    auto done = inner_->setup(app);
    if (!done) return done;
    // Lets the call code save an agreed contact without depending on this module. Without a Calls
    // service the hook is left out and set-up goes on.
    if (auto calls = calls::Calls::get(app))
      calls.value()->deps().save_agreed_contact = [](surface::App& a, std::string own_id,
                                                     std::string peer) {
        spawn_contact_save(a, std::move(own_id), std::move(peer));
      };
    spawn_chats(app);
    return done;
  }
  void sync(surface::App& app, const state::AppSnapshot& s) override {
    inner_->sync(app, s);
    // Runs for each synced snapshot. The service may be absent, in which case only the chat
    // statuses are brought up to date.
    if (auto service = Contacts::get(app)) service->observe_snapshot(s);
    contact_chat::sync_contact_statuses(app, s);
  }
  void on_window_event(surface::App& app, const surface::WindowEvent& e) override {
    inner_->on_window_event(app, e);
  }
  void on_launch(surface::App& app, const std::vector<std::string>& args,
                 const std::string& folder) override {
    inner_->on_launch(app, args, folder);
  }

 private:
  std::shared_ptr<surface::SurfaceModule> inner_;
};

}  // namespace

std::shared_ptr<surface::SurfaceModule> with_contacts(
    std::shared_ptr<surface::SurfaceModule> engine_bridge) {
  return std::make_shared<WithContacts>(std::move(engine_bridge));
}

}  // namespace qev::app::contacts
