// tavro-graph-helper: a second process for the suite-store tests.
//
//   open <container> [--barrier]        open the core store ("ok" or "error <text>")
//   hold-lock <lock file> [ms]          hold the lock until a line/EOF on stdin or ms passed
//   hold-sqlite <container>             hold a plain SQLite write transaction, no lock file
//   migrate-extra <container>           open with one migration this build does not know
//   crash-in-write <container>          _exit(3) inside an open write transaction
//   read-snapshot <store>               keep one read transaction across a line on stdin
//   count-writes <container> <n> [--barrier]   n increments of meta 'counter', one write each
//   append-event <container>            append one event, print its seq
//   post <container> <n> [--barrier]    n change-bus posts
//   register <container> <app>          register the app and hold its presence until a line/EOF
//   claim-all <container> [--no-lock] [--barrier]   claim qev's requests until none is left
//                                       ("claimed <id>" each); --no-lock: plain SQLite only
//   request <container> <id>:<age s>:<form>[:<params>] ...   register "qev.peer", queue the
//                                       requests (form: text, rfc3339, offset, number, garbage),
//                                       post
//   enqueue <container> <actionId> <id>:<age s>:<form>[:<params>] ...   queue requests for
//                                       an action that another process registered, post
//
// Lines on stdout report progress ("ready", "held", ...); a line on stdin is
// the start barrier or the signal to let go. Exit code 0 on success.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "queue_commands.hpp"
#include "tavro/graph/app_registry.hpp"
#include "tavro/graph/change_bus.hpp"
#include "tavro/graph/core_store.hpp"
#include "tavro/graph/db.hpp"

namespace tg = tavro::graph;
using namespace std::chrono_literals;

namespace tavro_graph_helper {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void wait_for_line() {
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace tavro_graph_helper

namespace {
using tavro_graph_helper::say;

// Waits for one line (or EOF) on stdin, at most `limit` when given.
void wait_for_line(std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) {
  if (limit.count() >= 0) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
  }
  tavro_graph_helper::wait_for_line();
}

int fail(const tg::GraphError& e) {
  say("error " + e.text());
  return 1;
}

int open_store(const std::string& dir, bool barrier) {
  if (barrier) {
    say("ready");
    wait_for_line();
  }
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) return fail(store.error());
  say("ok");
  return 0;
}

int hold_lock(const std::string& path, long ms) {
  auto held = tg::MigrationLock{std::filesystem::path(path)}.acquire(10s);
  if (!held) return fail(held.error());
  say("held");
  wait_for_line(std::chrono::milliseconds(ms));
  held->release();
  say("released");
  return 0;
}

int hold_sqlite(const std::string& dir) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) return fail(store.error());
  auto conn = store->connection();
  if (!conn) return fail(conn.error());
  if (auto b = (*conn)->exec("BEGIN IMMEDIATE"); !b) return fail(b.error());
  say("held");
  wait_for_line();
  (void)(*conn)->exec("ROLLBACK");
  return 0;
}

int migrate_extra(const std::string& dir) {
  std::vector<tg::Migration> list(tg::CORE_MIGRATIONS.begin(), tg::CORE_MIGRATIONS.end());
  list.push_back({"core-v4", "CREATE TABLE later_feature (id TEXT PRIMARY KEY)"});
  auto conn = tg::open_database(tg::core_db_path(tg::Container{dir}), list);
  if (!conn) return fail(conn.error());
  say("ok");
  return 0;
}

int crash_in_write(const std::string& dir) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) return fail(store.error());
  auto done = store->write(10s, [](tg::Connection& c) -> tg::GraphResult<void> {
    auto ins = c.prepare(
        "INSERT INTO event_log (type, urn, payloadJSON, app, ts) "
        "VALUES ('test.crash', 'tavro:qev/call/x', '{}', 'qev', '2026-01-01 00:00:00.000')");
    if (!ins) return tavro::support::err(ins.error());
    if (auto s = ins->step(); !s) return tavro::support::err(s.error());
    say("in-transaction");
    ::_exit(3);
  });
  return done ? 0 : fail(done.error());
}

tg::GraphResult<std::int64_t> count_events(tg::Connection& c) {
  auto stmt = c.prepare("SELECT count(*) FROM event_log");
  if (!stmt) return tavro::support::err(stmt.error());
  auto row = stmt->step();
  if (!row) return tavro::support::err(row.error());
  return stmt->column_int64(0);
}

int read_snapshot(const std::string& store) {
  auto conn = tg::open_read_only(store);
  if (!conn) {
    say("error not opened");
    return 1;
  }
  auto report = [&]() -> bool {
    auto n = count_events(*conn);
    if (!n) {
      fail(n.error());
      return false;
    }
    say("count " + std::to_string(*n));
    return true;
  };
  if (auto b = conn->exec("BEGIN"); !b) return fail(b.error());
  if (!report()) return 1;
  wait_for_line();
  if (!report()) return 1;
  if (auto c = conn->exec("COMMIT"); !c) return fail(c.error());
  return report() ? 0 : 1;
}

// Read-increment-write of one counter: lost updates would show in the total.
int count_writes(const std::string& dir, int n, bool barrier) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) return fail(store.error());
  if (barrier) {
    say("ready");
    wait_for_line();
  }
  for (int i = 0; i < n; ++i) {
    auto done = store->write(20s, [](tg::Connection& c) -> tg::GraphResult<void> {
      auto read = c.prepare("SELECT value FROM meta WHERE key = 'counter'");
      if (!read) return tavro::support::err(read.error());
      auto row = read->step();
      if (!row) return tavro::support::err(row.error());
      const long value = *row ? std::stol(read->column_text(0).value_or("0")) : 0;
      read = tg::Statement();
      auto write = c.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('counter', ?1)");
      if (!write) return tavro::support::err(write.error());
      if (auto b = write->bind(1, std::to_string(value + 1)); !b) return b;
      auto s = write->step();
      if (!s) return tavro::support::err(s.error());
      return tavro::support::Ok{};
    });
    if (!done) return fail(done.error());
  }
  say("done");
  return 0;
}

int append_event(const std::string& dir) {
  auto store = tg::CoreStore::open(tg::Container{dir});
  if (!store) return fail(store.error());
  auto seq = store->append_event("call.recorded", tg::Urn::make(tg::SuiteApp::Qev, "call", "other"),
                                 "{}", tg::SuiteApp::Qev);
  if (!seq) return fail(seq.error());
  say("seq " + std::to_string(*seq));
  return 0;
}

int post(const std::string& dir, int n, bool barrier) {
  const auto bus = tg::ChangeBus::open(dir);
  if (barrier) {
    say("ready");
    wait_for_line();
  }
  for (int i = 0; i < n; ++i) bus.post();
  say("done");
  return 0;
}

int register_app(const std::string& dir, const std::string& app_text) {
  const auto app = tg::parse_suite_app(app_text);
  if (!app) return 2;
  auto exe = tg::AppRegistry::current_executable();
  if (!exe) {
    say("error " + exe.error().text());
    return 1;
  }
  auto presence = tg::AppRegistry(tg::Container{dir}).register_app(*app, *exe, "9.9.9");
  if (!presence) return fail(presence.error());
  say("registered");
  wait_for_line();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto has = [&](const std::string& flag) {
    for (const auto& a : args) {
      if (a == flag) return true;
    }
    return false;
  };
  if (args.size() < 2) {
    std::cerr << "usage: tavro-graph-helper <command> <path> [...]\n";
    return 2;
  }
  const std::string& cmd = args[0];
  const std::string& path = args[1];
  if (cmd == "open") return open_store(path, has("--barrier"));
  if (cmd == "hold-lock") return hold_lock(path, args.size() > 2 ? std::stol(args[2]) : -1);
  if (cmd == "hold-sqlite") return hold_sqlite(path);
  if (cmd == "migrate-extra") return migrate_extra(path);
  if (cmd == "crash-in-write") return crash_in_write(path);
  if (cmd == "read-snapshot") return read_snapshot(path);
  if (cmd == "count-writes" && args.size() > 2)
    return count_writes(path, std::stoi(args[2]), has("--barrier"));
  if (cmd == "append-event") return append_event(path);
  if (cmd == "post" && args.size() > 2) return post(path, std::stoi(args[2]), has("--barrier"));
  if (cmd == "register" && args.size() > 2) return register_app(path, args[2]);
  if (cmd == "claim-all")
    return tavro_graph_helper::claim_all(path, has("--no-lock"), has("--barrier"));
  if (cmd == "request")
    return tavro_graph_helper::request(path,
                                       std::vector<std::string>(args.begin() + 2, args.end()));
  if (cmd == "enqueue" && args.size() > 3)
    return tavro_graph_helper::enqueue(path, args[2],
                                       std::vector<std::string>(args.begin() + 3, args.end()));
  std::cerr << "unknown command\n";
  return 2;
}
