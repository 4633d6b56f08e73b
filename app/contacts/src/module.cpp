// The contacts' hooks on the engine bridge module.
#include "qev/app/contacts/module.hpp"

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_service.hpp"
#include "qev/app/contact_chat/client.hpp"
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
  surface::App& app_;
};

// The contact chat service over the stored contacts and the data folder's "chats".
void spawn_chats(surface::App& app) {
  if (app.managed().get<contact_chat::ContactChatsHandle>()) return;
  contact_chat::ServiceDeps d;
  d.app_state = app.managed().get<state::AppState>();
  d.emit = [&app](const state::AppSnapshot& s) { app.events().emit_snapshot(s); };
  d.clock = engine::real_clock(app.runtime().executor());
  d.blocking = calls::blocking_pool().get_executor();
  if (auto slot = app.managed().get<engine_bridge::SettingsStoreSlot>()) {
    std::lock_guard lock(slot->mutex);
    d.chats_folder = slot->store.data_folder() / "chats";
  }
  d.load_contacts = [secrets = app.managed().get<secret_store::Secrets>()]()
      -> tavro::support::Result<std::vector<contact_chat::StoredContact>, std::string> {
    if (!secrets) return tavro::support::err(std::string(contact_chat::kNotReady));
    auto list = ContactsRecord(*secrets).load();
    if (!list) return tavro::support::err(std::string(secret_store::text(list.error())));
    return chat_contacts(list.value());
  };
  d.remember_contact = [&app, secrets = app.managed().get<secret_store::Secrets>()](
                           const std::string& name, const contact_chat::PartnerCard& card)
      -> tavro::support::Result<std::vector<contact_chat::StoredContact>, std::string> {
    if (!secrets) return tavro::support::err(std::string(contact_chat::kNotReady));
    auto code = core::InviteCode::parse(card.code);
    auto identity = core::PublicKeyHandle::parse(card.key);
    if (!code || !identity) return tavro::support::err(std::string(contact_chat::kContactNotSaved));
    std::optional<core::OvidraIdentity> seed;
    if (card.seed)
      if (auto parsed = core::OvidraIdentity::parse(*card.seed)) seed = *parsed;
    auto claim = secrets->begin_exclusive();
    if (!claim) return tavro::support::err(std::string(secret_store::text(claim.error())));
    auto list = ContactsRecord(*secrets).remember(name, *code, *identity, seed);
    if (!list) return tavro::support::err(std::string(secret_store::text(list.error())));
    if (auto st = app.managed().get<state::AppState>())
      app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
        update_contacts_snapshot(
            s.contacts, contact_items(list.value(), contact_chat::contact_chat_unread_counts(app)));
      }));
    return chat_contacts(list.value());
  };
  d.new_id = [] { return *proto::Uuid::parse(new_contact_id()); };
  d.unix_millis = [] { return static_cast<std::int64_t>(calls::unix_millis_now().value_or(0)); };
  contact_chat::spawn_contact_chats(app, std::move(d));
  app.managed().manage<calls::DoorVisitorSink>(std::make_shared<DoorVisitorsToChats>(app));
}

// The panel's and the quit's view of the service. Every change is saved as it
// is made, so a quit has nothing left to save.
class PanelContacts final : public surface::ContactsLifecycle {
 public:
  explicit PanelContacts(std::weak_ptr<Contacts> service) : service_(std::move(service)) {}
  void start_refresh() override {
    if (auto s = service_.lock()) s->start_refresh();
  }
  void stop_refresh() override {
    if (auto s = service_.lock()) s->stop_refresh();
  }
  void save_on_quit(surface::Done done) override { done(); }

 private:
  std::weak_ptr<Contacts> service_;
};

class WithContacts final : public surface::SurfaceModule {
 public:
  explicit WithContacts(std::shared_ptr<surface::SurfaceModule> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  void register_state(surface::App& app) override {
    inner_->register_state(app);
    // Started by the engine bridge's set-up once the secret store is open.
    engine_bridge::set_identity_load(
        app, [&app](const std::filesystem::path&) { return load_identity_at_start(app); });
    if (Contacts::get(app)) return;
    auto executor = app.runtime().executor();
    // A connector of its own, used only by the status peeks.
    auto service = Contacts::register_service(
        app, door_peek(engine::websocket_connector(executor), engine::real_clock(executor)));
    app.managed().manage<surface::ContactsLifecycle>(std::make_shared<PanelContacts>(service));
  }
  surface::VoidResult setup(surface::App& app) override {
    auto done = inner_->setup(app);
    if (!done) return done;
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
