#pragma once
// The five actions Qev offers the other applications of the suite: their
// catalogue rows in the action registry, and the runner of one queued request
// (its parameters read and checked, the application reached only through a
// `SuiteActionHost`).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro/graph/action_queue.hpp"
#include "tavro/graph/action_worker.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::suite {

using ActionOutcome = tavro::graph::ActionOutcome;

inline constexpr std::string_view kUnreadableRequest = "Qev konnte die Anfrage nicht lesen.";
inline constexpr std::string_view kBadContactId = "Die Kontaktkennung ist ungültig.";
inline constexpr std::string_view kUnknownContact = "Diesen Kontakt gibt es in Qev nicht.";
inline constexpr std::string_view kLeaveCallFirst = "Bitte zuerst das laufende Gespräch verlassen.";
inline constexpr std::string_view kCardHidden =
    "Qevs Karte ist während der Bildschirmfreigabe ausgeblendet.";
inline constexpr std::string_view kNameNeeded =
    "Qev braucht zuerst deinen Namen. Gib ihn in Qev ein.";
inline constexpr std::string_view kOpened = "Qev ist geöffnet.";
inline constexpr std::string_view kInPersonalRoom = "Du bist in deinem festen Raum.";
inline constexpr std::string_view kOpeningPersonalRoom = "Qev öffnet deinen festen Raum …";
inline constexpr std::string_view kRefreshedRecently =
    "Qev hat seine Kontakte gerade erst geprüft.";
inline constexpr std::string_view kRefreshing = "Qev prüft seine Kontakte.";
inline constexpr std::string_view kUnknownAction = "Qev kennt diese Aktion nicht.";
inline constexpr std::size_t kParamsLimit = 4096;

struct ActionSpec {
  std::string_view id;
  std::string_view title;
  std::string_view title_de;
  std::string_view title_en;
  std::string_view param_schema;
  std::string_view name;
  bool safe = false;
  bool user_only = false;
  bool read_only = false;
};

extern const std::array<ActionSpec, 5> kActionSpecs;

// The five registry rows, in catalogue order, all with `updated_at`.
std::vector<tavro::graph::ActionRegistration> catalogue_rows(tavro::graph::Instant updated_at);

// The three readiness flags of a call request.
struct Readiness {
  bool idle = false;          // no call joining or running
  bool card_visible = false;  // the card is not hidden for a screen share
  bool named = false;         // the settings hold a display name
};

enum class JoinOutcome : std::uint8_t { Joined, StillJoining };
// A knock still under way when the host stopped waiting answers as made:
// its end is left to the snapshot.
enum class KnockOutcome : std::uint8_t { Knocked, StillKnocking };

template <class T>
using HostResult = tavro::support::Result<T, std::string>;

// What the actions need of the running application.
class SuiteActionHost {
 public:
  virtual ~SuiteActionHost() = default;
  virtual Readiness readiness() = 0;
  // The display name, none for an id no stored contact has, or an error text.
  virtual HostResult<std::optional<std::string>> contact_name(const std::string& id) = 0;
  virtual void show_card() = 0;
  virtual HostResult<JoinOutcome> join_personal_room() = 0;
  virtual HostResult<KnockOutcome> knock_contact(const std::string& id) = 0;
  virtual HostResult<void> open_contact_chat(const std::string& id) = 0;
  virtual bool begin_contact_refresh() = 0;
  virtual HostResult<void> refresh_contacts() = 0;
};

namespace actions {

// {"dialog": sentence}, compact.
std::string dialog_result(std::string_view sentence);
// At most 4096 bytes, blank for {}, an object whose members are all allowed.
HostResult<nlohmann::json> parse_params(std::string_view text,
                                        const std::vector<std::string_view>& allowed);
// The contact id (lower-case hyphenated) and its display name.
HostResult<std::pair<std::string, std::string>> with_contact(SuiteActionHost& host,
                                                             std::string_view text);
// Nothing to go on; a result text (the card opened for the name); or an error.
using ReadyCheck = std::variant<std::monostate, std::string>;
HostResult<ReadyCheck> check_call_ready(SuiteActionHost& host, const Readiness& ready);

// One request: its result JSON or its error text.
ActionOutcome run(SuiteActionHost& host, std::string_view action_id, std::string_view params_json);

}  // namespace actions

// The dispatch text's writers (compact, escaped slashes, keys in byte order).
// Reads `text` as an object (any other text starts an empty one), removes
// `key` and, with a value, sets it.
std::string set_json_key(std::string_view text, std::string_view key,
                         const std::optional<nlohmann::json>& value);
std::string write_title_and_safe(std::string_view text, std::optional<std::string_view> title_de,
                                 std::optional<std::string_view> title_en, bool safe);
std::string write_user_only(std::string_view text, bool flag);
std::string write_read_only(std::string_view text, bool flag);

}  // namespace qev::app::suite
