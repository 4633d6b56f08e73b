#pragma once
// The door: the user's personal room, in which the application is present as
// its tender while the door is open. `KnockBook` holds the ringing knock, the
// missed knocks and the call-back bookkeeping and writes the snapshot's
// `door` section; `DoorCore` is the door service's state machine over one
// door link (the engine's door listener in the product, a fake in tests).
// Every step runs on the door service's task; nothing here takes a lock
// besides the application state's.
//
// Names: the knock book of the door service is also called its inbox
// (`DoorInbox`); `DoorWatch` and `DoorHandle` name the handle of its queue,
// `DoorRequest` its commands (`TakeKnock` is `TakeIncoming`, `CallbackOffer`
// is `GetCallbackOffer`); `knock_is_shown` is `is_knock_view_subject`.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/app/calls/call_parts.hpp"
#include "qev/app/surface/app.hpp"
#include "qev/app/surface/knock.hpp"
#include "qev/app/surface/snapshot.hpp"
#include "qev/async/waker.hpp"
#include "qev/core/invite.hpp"
#include "qev/engine/clock.hpp"
#include "qev/session/session_time.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::calls {

inline constexpr session::Nanos kKnockRing = 25 * session::kSecond;
inline constexpr session::Nanos kCallbackWait = 120 * session::kSecond;
inline constexpr session::Nanos kDoorCloseWait = 2 * session::kSecond;
inline constexpr session::Nanos kPauseLease = 65 * session::kSecond;
inline constexpr std::size_t kMissedKnocks = 5;

inline constexpr std::string_view kDoorGate =
    "Die Tür ist nur in der freien Startansicht verfügbar.";
inline constexpr std::string_view kDoorConnectFailed =
    "Der Türdienst konnte nicht verbunden werden.";
inline constexpr std::string_view kDoorUpdateFailed =
    "Der Türdienst konnte nicht aktualisiert werden.";
inline constexpr std::string_view kDoorCloseFailed = "Der Türdienst konnte nicht beendet werden.";
inline constexpr std::string_view kDoorLost =
    "Der Türdienst wurde getrennt. Bitte erneut versuchen.";
inline constexpr std::string_view kDoorRoomMissing =
    "Der persönliche Raum ist nicht verfügbar. Bitte den persönlichen Link erneut anfordern.";
inline constexpr std::string_view kDoorPauseFailed =
    "Der Türdienst konnte vor dem Beitritt nicht gestoppt werden.";
inline constexpr std::string_view kJoinAborted = "Der Beitritt wurde abgebrochen.";
inline constexpr std::string_view kVisitorGone = "Der Besucher ist nicht mehr erreichbar.";
inline constexpr std::string_view kCallbackRunning = "Es läuft bereits eine Rückrufanfrage.";
inline constexpr std::string_view kCallbackOffered =
    "Für dieses Klopfen liegt bereits ein Rückrufangebot vor.";
inline constexpr std::string_view kKnockStale = "Dieses Klopfen ist nicht mehr aktuell.";
inline constexpr std::string_view kNoCallbackOffer =
    "Für dieses Klopfen liegt kein aktuelles Rückrufangebot vor.";

// One knock: who came (the participant id in the personal room and, when it
// proved one, the identity), under which name, and when (door time).
struct Knock {
  std::string id;  // random, made when the knock arrives
  std::string visitor;
  std::optional<std::string> identity;
  std::string name;
  std::uint8_t colour = 0;
  session::SessionTime received = 0;
  bool operator==(const Knock&) const = default;
};

struct CallbackRequest {
  std::string knock;
  session::SessionTime deadline = 0;
  std::uint64_t number = 0;
  std::string visitor;  // whom the link asked
};

class KnockBook {
 public:
  // `clock_base_ms`: the wall time in milliseconds at door time 0.
  explicit KnockBook(std::uint64_t clock_base_ms) : base_ms_(clock_base_ms) {}

  // A new knock rings (hidden from the snapshot under do-not-disturb, so it
  // is missed after its 25 s); another person's knock that was ringing is
  // missed, not lost, the same person's is replaced.
  void push_knock(Knock knock);
  // The ringing knock becomes missed once it rang its 25 s; true when it did.
  bool expire_incoming(session::SessionTime now);
  // The ringing knock becomes missed at once; true when there was one.
  bool miss_incoming();
  // Drops the ringing knock when it has this id.
  bool take_incoming(std::string_view id);
  // Removes a missed knock with its call-back state.
  void clear_missed(std::string_view id);
  const Knock* find_missed(std::string_view id) const;
  // Drops call-back state of knocks that are no longer missed; answers the
  // call-back request it dropped so the link can forget it too.
  std::optional<CallbackRequest> prune();
  // The ringing knock's deadline (door time), when one rings.
  std::optional<session::SessionTime> ring_deadline() const;

  forms::KnockEntry entry(const Knock& k) const;
  // The door section the snapshot should show; `enabled` and `doNotDisturb` as they stand.
  forms::DoorSnapshot section(const state::AppSnapshot& s) const;
  // Writes the section when it differs and emits the snapshot; true when it did.
  bool publish(surface::App& app) const;

  std::optional<Knock> incoming;
  std::deque<Knock> missed;  // newest first
  std::optional<CallbackRequest> callback;
  std::map<std::string, std::string, std::less<>> offers;  // knock id -> offered room code
  std::set<std::string, std::less<>> unavailable;
  std::optional<std::string> error;
  forms::DoorState status = forms::DoorState::Disabled;

 private:
  void to_missed(Knock knock);
  std::uint64_t base_ms_;
};

// What the door needs of the snapshot.
struct DoorInputs {
  std::string signaling_url;
  std::string display_name;
  bool free = false;
  bool enabled = false;
  bool do_not_disturb = false;
  bool operator==(const DoorInputs&) const = default;
};
DoorInputs door_inputs_from_snapshot(const state::AppSnapshot& s);

// The start view is free: no join or call, and nothing else holds it.
bool start_view_free(const state::AppSnapshot& s);
tavro::support::Result<void, std::string> door_only_in_start_view(const state::AppSnapshot& s);

// What the knock window shows and where it goes belong to its module.
using surface::is_knock_view_subject;
using surface::knock_view_state;
using surface::knock_window_position;
using surface::KnockMonitor;

// A visitor that newly appeared at the door, as the link reports it.
struct DoorVisitor {
  std::string participant;
  std::optional<std::string> identity;
  std::string name;
  std::uint8_t colour = 0;
};

// What the link reports; the door service takes them one by one.
namespace door_outcome {
struct Status {
  forms::DoorState status = forms::DoorState::Connecting;  // Connecting, Listening or Offline
};
struct Visitors {
  std::vector<DoorVisitor> visitors;
};
struct Offer {
  std::string visitor;
  std::uint64_t number = 0;
  std::string code;
};
struct Refused {
  std::string visitor;
  std::uint64_t number = 0;
};
struct Ended {};
// The participant ids present in the room for a contact chat.
struct ChatVisitors {
  std::set<std::string> visitors;
};
}  // namespace door_outcome
using DoorOutcome =
    std::variant<door_outcome::Status, door_outcome::Visitors, door_outcome::Offer,
                 door_outcome::Refused, door_outcome::Ended, door_outcome::ChatVisitors>;

// Where the door hands the visitors who came to chat: the contact-chat
// service, found in the managed state when it runs. Called on the door
// service's task; must not block.
class DoorVisitorSink {
 public:
  virtual ~DoorVisitorSink() = default;
  virtual void set_door_visitors(std::set<std::string> visitors) = 0;
};

// The door's presence in the personal room as the door service drives it.
class DoorLink {
 public:
  virtual ~DoorLink() = default;
  // Sends a call-back request to a visitor; false when it could not be sent.
  virtual bool request_callback(std::string_view visitor, std::uint64_t number) = 0;
  virtual void cancel_callback(std::string_view visitor, std::uint64_t number) = 0;
  // Announces a changed name or do-not-disturb flag; false when that failed.
  virtual bool announce(std::string_view display_name, bool do_not_disturb) = 0;
  // Leaves the room and waits for the connection to end, at most until
  // `deadline`; true when it ended.
  virtual boost::asio::awaitable<bool> close(engine::MonotonicInstant deadline) = 0;
  // `wake` is notified when outcomes may be ready.
  virtual void set_wake(std::shared_ptr<async::Waker> wake) = 0;
  // The outcomes that are ready now, oldest first.
  virtual std::vector<DoorOutcome> poll() = 0;
};

struct DoorDeps {
  std::shared_ptr<engine::EngineClock> clock;
  std::uint64_t wall_base_ms = 0;
  // Opens the door link in the personal room; null when it could not.
  std::function<std::unique_ptr<DoorLink>(std::string_view url, const core::InviteCode& room,
                                          std::string_view display_name, bool do_not_disturb)>
      open;
  // Reads the personal room's code: none when there is no record, else the store's text.
  std::function<tavro::support::Result<std::optional<core::InviteCode>, std::string>()> load_room;
  // A fresh knock id.
  std::function<std::string()> make_id;
};

using PauseReply = tavro::support::Result<std::optional<PendingAdhocRoom>, std::string>;

class DoorCore {
 public:
  DoorCore(surface::App& app, DoorDeps deps);

  // ---- commands ----
  boost::asio::awaitable<void> sync();
  boost::asio::awaitable<PauseReply> pause_for_join(std::string generation);
  bool take_incoming(std::string_view id);
  void clear_missed(std::string_view id);
  tavro::support::Result<void, std::string> request_callback(std::string_view id);
  // The offered room code, parsed; a code that does not parse is refused.
  tavro::support::Result<core::InviteCode, std::string> callback_offer(std::string_view id);
  void miss_incoming();
  boost::asio::awaitable<void> retry();
  boost::asio::awaitable<void> shutdown();

  // ---- what the link reports ----
  // Takes the link's ready outcomes; `wake` is handed to every link it opens.
  void pump();
  void set_wake(std::shared_ptr<async::Waker> wake) { wake_ = std::move(wake); }
  void on_outcome(DoorOutcome outcome);
  void on_link_status(forms::DoorState status);  // Connecting, Listening or Offline
  void on_visitors(const std::vector<DoorVisitor>& visitors);
  void on_offer(std::string_view visitor, std::uint64_t number, std::string offer);
  void on_refused(std::string_view visitor, std::uint64_t number);
  void on_chat_visitors(std::set<std::string> visitors);
  void on_link_ended();

  // The earliest deadline (ringing knock, call-back request), if any, and
  // the step that handles whichever passed.
  std::optional<engine::MonotonicInstant> next_deadline() const;
  void on_deadlines();

  const KnockBook& book() const { return book_; }
  bool has_link() const { return link_ != nullptr; }
  session::SessionTime door_now() const;

 private:
  boost::asio::awaitable<bool> close_link();
  boost::asio::awaitable<void> apply_inputs();
  void publish();
  void drop_callback_to_unavailable();
  engine::MonotonicInstant at(session::SessionTime t) const;

  surface::App& app_;
  DoorDeps deps_;
  engine::MonotonicInstant base_;
  KnockBook book_;
  std::unique_ptr<DoorLink> link_;
  std::string link_url_;
  std::string link_name_;
  bool link_dnd_ = false;
  std::optional<core::InviteCode> room_;
  bool load_requested_ = false;
  std::optional<std::uint64_t> next_number_{1};
  std::optional<PendingAdhocRoom> lease_;
  std::shared_ptr<async::Waker> wake_;
};

}  // namespace qev::app::calls
