#pragma once
// The contacts service: when the list may be read or changed (the free start
// view), the contacts section of the snapshot, and the status refresh that
// peeks into every contact's room, at most four at a time. Every refresh
// belongs to a generation; whatever invalidates it (panel hidden, view or
// signaling URL changed, a contact changed, a call starting) raises the
// generation, and no result of an older one lands.
//
// The contacts library also holds the stored list (`contacts-v1`, read strictly with its codes in
// zeroing buffers, written compact and read back), the contact identity (loaded at start,
// `set_identity_enabled`, `load_identity`), becoming contacts inside a call (share, request,
// respond, save and add; requests run out after 120 s on the call service's clock, and an asked-for
// door link is saved automatically), the contact commands and the contact chat's page commands
// (picked and dropped files vetted and prepared like a call's, then offered to the session that
// carries the conversation). Its hooks wrap the engine bridge module and start the contact chat
// service with the engine's chat sessions (their blocking reads on a pool of their own, the media
// engine made under the Calls lock) and the presence probe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/door_service.hpp"
#include "qev/app/contacts/record.hpp"
#include "qev/app/contacts/section.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/async/mutex.hpp"
#include "qev/async/watch.hpp"
#include "qev/engine/clock.hpp"
#include "qev/engine/signaling.hpp"

namespace qev::app::contacts {

using Outcome = tavro::support::Result<void, std::string>;

inline constexpr std::string_view kNotFreeView =
    "Kontakte sind nur in der freien Startansicht verfügbar.";
inline constexpr std::string_view kServiceNotReady = "Der Kontaktdienst ist noch nicht bereit.";
inline constexpr std::string_view kTestEnvironment =
    "Kontaktabfragen sind in dieser Testumgebung ohne privaten Transport gesperrt.";
inline constexpr std::string_view kSecretsNotReady = "Der Secret-Store ist noch nicht bereit.";
inline constexpr std::string_view kSaveFailed = "Die Kontakte konnten nicht gespeichert werden.";
inline constexpr std::string_view kIdMissing = "Die Kontaktkennung fehlt.";
inline constexpr std::size_t kMaxProbes = 4;

// No call joined or running, and no share holding back the panel's popover.
using calls::start_view_free;

struct AddContact {
  std::string name;
  core::InviteCode code;
  std::optional<core::PublicKeyHandle> identity;
};
struct RemoveContact {
  std::string id;
};
using ContactChange = std::variant<AddContact, RemoveContact>;

// The door status in a contact's room: a status, or nothing when unknown.
using PeekRoom = std::function<boost::asio::awaitable<std::optional<forms::ContactStatus>>(
    std::string url, crypto::SecretString room_code)>;
// The real look through `DoorListener::peek`, within its own four seconds.
PeekRoom door_peek(std::shared_ptr<engine::SignalingConnector> connector,
                   std::shared_ptr<engine::EngineClock> clock);

class Contacts : public calls::ContactsStepAside, public std::enable_shared_from_this<Contacts> {
 public:
  Contacts(surface::App& app, PeekRoom peek);
  // Makes the service and places it in managed state.
  static std::shared_ptr<Contacts> register_service(surface::App& app, PeekRoom peek);
  static std::shared_ptr<Contacts> get(surface::App& app);

  // Panel shown; a refresh starts unless real devices are switched off.
  void start_refresh();
  // Panel hidden, settings opened, quit: the running refresh ends.
  void stop_refresh();
  // The checks of `load_contacts`, then start_refresh.
  Outcome load_gate();
  // A one-off refresh while the panel is not shown.
  Outcome request_refresh();
  // For every published snapshot: a change of the view or the URL restarts or ends the refresh.
  void observe_snapshot(const state::AppSnapshot& s);
  // Ends the refresh and waits for its loop.
  boost::asio::awaitable<void> halt_refresh();
  boost::asio::awaitable<void> await_refresh_end(std::uint64_t generation);

  // Adds or removes a contact (the body of add_contact and remove_contact).
  boost::asio::awaitable<Outcome> change(ContactChange request);

  // A call attempt starts (Calls::clear_for_new_call): only while the snapshot
  // shows attempt `generation` joining, the revision moves on; then the
  // running refresh's end is awaited and the section stored without `loading`.
  boost::asio::awaitable<void> step_aside_for_call(std::string generation) override;

  std::uint64_t generation() const;
  bool refresh_active() const { return active_.load(); }

 private:
  struct Loop;
  std::uint64_t bump_generation();
  std::uint64_t bump_generation_locked();  // with `generation_mu_` held
  bool is_current(std::uint64_t generation, const std::string& url) const;
  bool is_current_locked(std::uint64_t generation, const std::string& url) const;
  void spawn_restart(std::uint64_t generation);
  boost::asio::awaitable<void> restart_refresh(std::uint64_t generation);
  boost::asio::awaitable<void> refresh_loop(std::uint64_t generation, std::string url,
                                            std::shared_ptr<Loop> loop);
  // Applies `change` to the section only for a current refresh of `url`, and emits.
  bool guarded(std::uint64_t generation, const std::string& url,
               const std::function<void(forms::ContactsSnapshot&)>& change);
  std::optional<std::string> gate_text() const;
  void publish(const std::function<void(forms::ContactsSnapshot&)>& change);

  surface::App& app_;
  PeekRoom peek_;
  mutable std::shared_mutex generation_mu_;
  std::uint64_t generation_ = 0;
  async::WatchSender<std::uint64_t> generation_tx_;
  async::WatchReceiver<std::uint64_t> generation_rx_;
  std::atomic<bool> active_{false};
  std::atomic<bool> requested_{false};
  std::mutex slot_mu_;
  std::shared_ptr<Loop> slot_;
  async::AsyncMutex change_mu_;
  std::mutex view_mu_;
  struct View {
    std::uint64_t revision = 0;
    bool free = false;
    std::optional<std::string> url;
  } view_;
};

}  // namespace qev::app::contacts
