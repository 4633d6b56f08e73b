/*
 * Runs the helper's commands on the action queue: one side registers an action and inserts pending
 * requests, the other claims them one at a time until the queue is empty. `request` registers its
 * action first and then goes through `enqueue`, which writes the rows and posts on the change bus.
 * Progress and errors go to stdout through `say`, so a driving process can follow along.
 */
#include "queue_commands.hpp"

#include <chrono>
#include <thread>

#include "tavro/graph/action_queue.hpp"
#include "tavro/graph/action_worker.hpp"
#include "tavro/graph/change_bus.hpp"

namespace tg = tavro::graph;
using namespace std::chrono_literals;

namespace tavro_graph_helper {
namespace {

// Claims one request under SQLite's own locking. BEGIN IMMEDIATE takes the write lock up front, so
// no other connection can change what `claim_in` reads before the COMMIT. An empty queue is a
// successful claim too and also commits.
tg::GraphResult<std::optional<tg::QueuedAction>> claim_without_lock(tg::CoreStore& store) {
  auto conn = store.connection();
  if (!conn) return tavro::support::err(std::move(conn).error());
  tg::Connection& c = **conn;
  for (;;) {
    auto begun = c.exec("BEGIN IMMEDIATE");
    if (!begun) {
      if (begun.error().busy_or_locked()) continue;  // the busy timeout already waited
      return tavro::support::err(std::move(begun).error());
    }
    auto claimed = tg::ActionQueue::claim_in(c, tg::SuiteApp::Qev, tg::system_now());
    if (claimed) {
      // The claim is handed out only once it is committed. A failed COMMIT can leave the
      // transaction open, hence the ROLLBACK before returning.
      if (auto done = c.exec("COMMIT"); !done) {
        (void)c.exec("ROLLBACK");
        return tavro::support::err(std::move(done).error());
      }
    } else {
      (void)c.exec("ROLLBACK");
    }
    return claimed;
  }
}

// "<id>:<age>:<form>[:<params>]" with the form text, rfc3339, offset, number
// or garbage.
bool insert_request(tg::Connection& c, const std::string& action_id, const std::string& spec) {
  const auto a = spec.find(':');
  const auto b = spec.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  // Only the first three colons separate fields, so JSON params keep theirs: "r1:90:text:{"k":1}"
  // gives id r1, age 90, form text and params {"k":1}.
  const auto d = spec.find(':', b + 1);
  const std::string id = spec.substr(0, a);
  const long age = std::stol(spec.substr(a + 1, b - a - 1));
  const std::string form = spec.substr(b + 1, d == std::string::npos ? d : d - b - 1);
  const std::string params = d == std::string::npos ? "{}" : spec.substr(d + 1);
  const tg::Instant created = tg::system_now() - std::chrono::seconds(age);

  auto stmt = c.prepare(
      "INSERT INTO action_queue (id, actionId, paramsJSON, state, createdAt, updatedAt) "
      "VALUES (?1, ?5, ?2, 'pending', ?3, ?4)");
  if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, params) || !stmt->bind(5, action_id))
    return false;
  std::string text = tg::format_timestamp(created);
  bool bound = true;
  // Each form writes `createdAt` differently; an unknown form is stored like text. `updatedAt`
  // keeps the plain format in every case.
  if (form == "rfc3339") {
    text[10] = 'T';
    bound = stmt->bind(3, text + "Z").ok();
  } else if (form == "offset") {
    // Same instant, other notation: 10:00 becomes 12:00+02:00.
    text = tg::format_timestamp(created + 2h);
    text[10] = 'T';
    bound = stmt->bind(3, text + "+02:00").ok();
  } else if (form == "number") {
    bound =
        stmt->bind(3, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    created.time_since_epoch())
                                                    .count()))
            .ok();
  } else if (form == "garbage") {
    bound = stmt->bind(3, "irgendwann").ok();
  } else {
    bound = stmt->bind(3, text).ok();
  }
  return bound && stmt->bind(4, tg::format_timestamp(created)) && stmt->step();
}

}  // namespace

int claim_all(const std::string& dir, bool no_lock, bool barrier) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) {
    say("error " + store.error().text());
    return 1;
  }
  // The store is already open when "ready" is printed, so processes released together start
  // competing at the claims.
  if (barrier) {
    say("ready");
    wait_for_line();
  }
  for (;;) {
    auto claimed =
        no_lock ? claim_without_lock(*store)
                : tg::ActionQueue::claim_next(*store, 20s, tg::SuiteApp::Qev, tg::system_now());
    if (!claimed) {
      say("error " + claimed.error().text());
      return 1;
    }
    // Success without a value means nothing is left to claim, which ends the loop normally.
    if (!*claimed) break;
    say("claimed " + (*claimed)->id);
  }
  say("done");
  return 0;
}

int request(const std::string& dir, const std::vector<std::string>& specs) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) {
    say("error " + store.error().text());
    return 1;
  }
  const tg::ActionRegistration action{"qev.peer", "Vom Nachbarn",   "{}",
                                      "{}",       tg::system_now(), tg::SuiteApp::Qev};
  if (auto r = tg::ActionRegistry::register_actions(*store, 10s, {action}); !r) {
    say("error " + r.error().text());
    return 1;
  }
  return enqueue(dir, "qev.peer", specs);
}

int enqueue(const std::string& dir, const std::string& action_id,
            const std::vector<std::string>& specs) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) {
    say("error " + store.error().text());
    return 1;
  }
  // All specs share one write, and the first that fails ends it; a malformed spec and a failed
  // statement report the same error.
  auto written = store->write(10s, [&](tg::Connection& c) -> tg::GraphResult<void> {
    for (const auto& spec : specs) {
      if (!insert_request(c, action_id, spec))
        return tavro::support::err(tg::GraphError::store_unavailable("bad request " + spec));
    }
    return tavro::support::Ok{};
  });
  if (!written) {
    say("error " + written.error().text());
    return 1;
  }
  // Posted only after the write succeeded, so a woken listener can find the rows.
  tg::ChangeBus::open(dir).post();
  say("posted");
  return 0;
}

}  // namespace tavro_graph_helper
