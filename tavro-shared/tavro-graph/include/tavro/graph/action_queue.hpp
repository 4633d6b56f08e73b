#pragma once
// The action registry and the action queue of the core store: the way one
// application of the suite asks another to act. The state texts, the time
// form and the conditions of every statement are shared with the other
// applications; every queue operation touches only rows of actions that the
// given app has registered.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/graph/container.hpp"
#include "tavro/graph/core_store.hpp"
#include "tavro/graph/sqlite.hpp"

namespace tavro::graph {

struct ActionRegistration {
  std::string actionId;
  std::string title;
  std::string paramSchemaJSON;
  std::string dispatchJSON;
  Instant updatedAt;
  SuiteApp app = SuiteApp::Qev;
};

// "pending", "pending-app", "pending-confirm" and "confirming" are all Pending.
enum class ActionState : std::uint8_t { Pending, Running, Done, Failed };

std::optional<ActionState> parse_action_state(std::string_view text);

struct QueuedAction {
  std::string id;
  std::string actionId;
  std::string paramsJSON;
  std::optional<std::string> resultJSON;
  std::optional<std::string> errorText;
  Instant createdAt;
  Instant updatedAt;
  ActionState state = ActionState::Pending;

  // None for a state text outside the seven; an error for a missing column,
  // a NULL or non-UTF-8 text where text is required, or an unreadable time.
  static GraphResult<std::optional<QueuedAction>> from_row(const Statement& row);
};

// Stored as the errorText of a request that cannot be read (its times, its id
// or its texts), so that it ends instead of blocking the queue.
inline constexpr std::string_view kUnreadableRequestText =
    "Der Befehl ist ungültig: seine Zeitangaben oder Texte sind nicht lesbar.";

// A request is outside input: one whose id and parameters together are larger
// is failed alone with kOversizedRequestText, unread.
inline constexpr std::int64_t kMaxRequestBytes = 1 << 20;
inline constexpr std::string_view kOversizedRequestText =
    "Der Befehl ist zu groß: die App nimmt höchstens 1 MiB an.";

class ActionRegistry {
 public:
  // Adds or overwrites every row in one transaction; on any error none is kept.
  static GraphResult<void> register_actions(CoreStore& store, std::chrono::nanoseconds wait,
                                            const std::vector<ActionRegistration>& rows);
};

// Ages are decided on parsed instants: a time that cannot be read counts as
// older than every cutoff. Each operation is one write transaction.
class ActionQueue {
 public:
  // The oldest claimable request of the app, now "running" in the table. A
  // row that cannot be read is failed alone with kUnreadableRequestText (an
  // oversized one with kOversizedRequestText) and the claim goes on.
  static GraphResult<std::optional<QueuedAction>> claim_next(CoreStore& store,
                                                             std::chrono::nanoseconds wait,
                                                             SuiteApp app, Instant now);
  // The claim's statements inside an open transaction, `now` for updatedAt.
  static GraphResult<std::optional<QueuedAction>> claim_in(Connection& c, SuiteApp app,
                                                           Instant now);

  // "running" rows whose updatedAt is before the cutoff become "failed".
  static GraphResult<std::int64_t> fail_stale(CoreStore& store, std::chrono::nanoseconds wait,
                                              std::string_view error_text, Instant now,
                                              Instant cutoff, SuiteApp app);
  // Waiting rows whose createdAt is before the cutoff become "failed"; one
  // whose createdAt cannot be read fails with kUnreadableRequestText.
  static GraphResult<std::int64_t> expire(CoreStore& store, std::chrono::nanoseconds wait,
                                          std::string_view error_text, Instant now, Instant cutoff,
                                          SuiteApp app);
  // Deletes "done" and "failed" rows whose updatedAt is before the cutoff.
  static GraphResult<std::int64_t> prune(CoreStore& store, std::chrono::nanoseconds wait,
                                         Instant cutoff, SuiteApp app);

  // Neither looks at the row's state nor reports whether a row changed.
  static GraphResult<void> store_result(CoreStore& store, std::chrono::nanoseconds wait,
                                        std::string_view id, std::string_view result_json,
                                        Instant now);
  static GraphResult<void> store_failure(CoreStore& store, std::chrono::nanoseconds wait,
                                         std::string_view id, std::string_view error_text,
                                         Instant now);
};

}  // namespace tavro::graph
