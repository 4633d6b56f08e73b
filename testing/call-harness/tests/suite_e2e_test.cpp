// The application in the suite container: `qev` under Xvfb announces itself
// and serves what a sibling process (the store's helper tool) queues; a
// sibling holding the store's writer lock never delays its start; and a
// queued knock starts a call on the loopback signaling server.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "qev/call_harness/harness.hpp"
#include "qev/core/invite.hpp"
#include "tavro/graph/app_registry.hpp"
#include "tavro/graph/container.hpp"

namespace qev::call_harness {
namespace {

namespace fs = std::filesystem;
namespace tg = tavro::graph;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Harness> harness() {
  std::string error;
  auto h = Harness::start({.xvfb = true}, error);
  if (!h) ADD_FAILURE() << error;
  return h;
}

// Every line a short-lived program prints, until it ends.
std::vector<std::string> output_of(const std::vector<std::string>& args, const fs::path& log,
                                   const std::vector<std::string>& env = {}) {
  Process p;
  std::vector<std::string> lines;
  if (!p.spawn(args, env, log, true)) return lines;
  while (auto line = p.read_line(60s)) lines.push_back(*line);
  p.stop();
  return lines;
}

std::string sqlite(const fs::path& db, const std::string& query, const fs::path& log) {
  std::string out;
  for (const auto& line :
       output_of({"sqlite3", "-readonly", "-cmd", ".timeout 5000", db.string(), query}, log))
    out += line + "\n";
  return out;
}

// A window named "Qev" on the display that is mapped and viewable.
bool qev_window_viewable(const Harness& h) {
  const std::vector<std::string> display{"DISPLAY=" + h.display()};
  for (const auto& line :
       output_of({"xwininfo", "-root", "-tree"}, h.root() / "xwininfo.log", display)) {
    if (line.find("\"Qev\"") == std::string::npos) continue;
    std::string id = line.substr(line.find_first_not_of(' '));
    id = id.substr(0, id.find(' '));
    for (const auto& info : output_of({"xwininfo", "-id", id}, h.root() / "xwininfo.log", display))
      if (info.find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

struct Sibling {
  const Harness& h;
  fs::path container;
  // Queues requests ("<id>:<age s>:text[:<params>]") for an action of Qev.
  bool enqueue(const std::string& action, const std::string& spec) {
    const auto lines =
        output_of({Harness::graph_helper_program(), "enqueue", container.string(), action, spec},
                  h.root() / "helper.log");
    return std::find(lines.begin(), lines.end(), "posted") != lines.end();
  }
  std::string row(const std::string& id) {
    return sqlite(tg::core_db_path({container}),
                  "SELECT state, resultJSON, errorText FROM action_queue WHERE id = '" + id + "'",
                  h.root() / "sqlite.log");
  }
  bool settled(const std::string& id, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          const auto r = row(id);
          return r.starts_with("done|") || r.starts_with("failed|");
        },
        limit);
  }
};

TEST(SuiteEndToEnd, TheAppServesWhatASiblingQueues) {
  auto h = harness();
  ASSERT_TRUE(h);
  const fs::path container = h->root() / "container";
  auto app = h->start_app(
      "app", {.args = {"--background"}, .env = {"TAVRO_CONTAINER_DIR=" + container.string()}});
  ASSERT_TRUE(app);
  const tg::AppRegistry registry({container});
  ASSERT_TRUE(wait_until([&] { return registry.read(tg::SuiteApp::Qev).has_value(); }, 120s))
      << tail_of(h->folder("app") / "app.log");
  EXPECT_TRUE(registry.is_running(tg::SuiteApp::Qev));
  EXPECT_EQ(registry.read(tg::SuiteApp::Qev)->executable,
            fs::canonical(Harness::app_program()).string());
  Sibling sibling{*h, container};
  const fs::path core = tg::core_db_path({container});
  ASSERT_TRUE(wait_until(
      [&] {
        return sqlite(core, "SELECT count(*) FROM action_registry WHERE app = 'qev'",
                      h->root() / "sqlite.log") == "5\n";
      },
      60s));
  EXPECT_FALSE(qev_window_viewable(*h));

  ASSERT_TRUE(sibling.enqueue("qev.open", "open-1:0:text"));
  // Served on the sibling's post: the worker's own round comes only every 60 s.
  ASSERT_TRUE(sibling.settled("open-1", 5s));
  EXPECT_EQ(sibling.row("open-1"), "done|{\"dialog\":\"Qev ist geöffnet.\"}|\n");
  EXPECT_TRUE(wait_until([&] { return qev_window_viewable(*h); }, 30s));

  // A request the app did not take in time is failed, never run.
  ASSERT_TRUE(sibling.enqueue("qev.refreshContactStatus", "late:121:text"));
  ASSERT_TRUE(sibling.settled("late", 5s));
  EXPECT_EQ(sibling.row("late"),
            "failed||Der Befehl ist verfallen: die App hat ihn nicht rechtzeitig angenommen.\n");

  app->stop();
  EXPECT_TRUE(wait_until([&] { return !registry.is_running(tg::SuiteApp::Qev); }, 10s));
}

// The application started with its panel shown; the time from the spawn
// until the panel is on the screen. An application that ended is not waited for.
struct Started {
  std::unique_ptr<Process> app;
  std::chrono::milliseconds took = std::chrono::milliseconds::max();
};
Started start_until_panel(Harness& h, const std::string& name, const fs::path& container) {
  const auto spawned = Clock::now();
  Started s;
  s.app = h.start_app(name, {.env = {"TAVRO_CONTAINER_DIR=" + container.string()}});
  if (s.app && wait_until([&] { return qev_window_viewable(h) || !s.app->running(); }, 120s) &&
      s.app->running())
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - spawned);
  return s;
}

// Each application start, and the polls for its window, are clients of their
// own: the display must neither reset nor drop a client when another leaves.
TEST(SuiteEndToEnd, TheDisplayOutlivesEachOfItsClients) {
  auto h = harness();
  ASSERT_TRUE(h);
  const std::vector<std::string> display{"DISPLAY=" + h->display()};
  output_of({"xprop", "-root", "-f", "QEV_MARK", "8s", "-set", "QEV_MARK", "kept"},
            h->root() / "xprop.log", display);
  const auto lines = output_of({"xprop", "-root", "QEV_MARK"}, h->root() / "xprop.log", display);
  ASSERT_EQ(lines.size(), 1u) << tail_of(h->root() / "xprop.log");
  EXPECT_EQ(lines[0], "QEV_MARK(STRING) = \"kept\"");
}

TEST(SuiteEndToEnd, AHeldWriterLockNeverDelaysTheStart) {
  auto h = harness();
  ASSERT_TRUE(h);
  auto free_start = start_until_panel(*h, "free", h->root() / "free-container");
  ASSERT_NE(free_start.took, std::chrono::milliseconds::max())
      << tail_of(h->folder("free") / "app.log");
  free_start.app->stop();
  ASSERT_TRUE(wait_until([&] { return !qev_window_viewable(*h); }, 10s));

  // A sibling holds the store's writer lock for up to 15 s.
  const fs::path container = h->root() / "held-container";
  fs::create_directories(container);
  Process holder;
  ASSERT_TRUE(holder.spawn(
      {Harness::graph_helper_program(), "hold-lock", (container / "core.oslock").string(), "15000"},
      {}, h->root() / "holder.log", true));
  ASSERT_EQ(holder.read_line(10s), "held");
  auto held_start = start_until_panel(*h, "held", container);
  ASSERT_NE(held_start.took, std::chrono::milliseconds::max())
      << tail_of(h->folder("held") / "app.log");
  std::printf("start until the panel shows: %lld ms free, %lld ms with the writer lock held\n",
              static_cast<long long>(free_start.took.count()),
              static_cast<long long>(held_start.took.count()));
  // The actions are registered once the sibling lets go (here before its 15 s).
  const tg::AppRegistry registry({container});
  EXPECT_TRUE(registry.is_running(tg::SuiteApp::Qev));
  Sibling sibling{*h, container};
  ASSERT_TRUE(holder.write_line("go"));
  ASSERT_EQ(holder.read_line(10s), "released");
  ASSERT_TRUE(wait_until(
      [&] {
        return sqlite(tg::core_db_path({container}), "SELECT count(*) FROM action_registry",
                      h->root() / "sqlite.log") == "5\n";
      },
      30s));
  ASSERT_TRUE(sibling.enqueue("qev.open", "after:0:text"));
  ASSERT_TRUE(sibling.settled("after", 5s));
  EXPECT_EQ(sibling.row("after"), "done|{\"dialog\":\"Qev ist geöffnet.\"}|\n");
}

TEST(SuiteEndToEnd, AKnockFromASiblingCallsTheSavedContact) {
  auto h = harness();
  ASSERT_TRUE(h);
  const fs::path container = h->root() / "container";
  Peer* a = h->add_peer("a", {.args = {"--suite"},
                              .env = {"TAVRO_CONTAINER_DIR=" + container.string()},
                              .settings = {{"profile", {{"displayName", "Ann"}}}}});
  Peer* b = h->add_peer("b");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->request("command join_personal_room {}"), "ok");
  const auto code = b->snapshot()["join"]["code"].get<std::string>();
  ASSERT_EQ(
      a->request("command add_contact " + nlohmann::json{{"name", "Bo"}, {"input", code}}.dump()),
      "ok");
  const std::string id = a->snapshot()["contacts"]["items"][0]["id"].get<std::string>();

  Sibling sibling{*h, container};
  ASSERT_TRUE(wait_until(
      [&] {
        return sqlite(tg::core_db_path({container}), "SELECT count(*) FROM action_registry",
                      h->root() / "sqlite.log") == "5\n";
      },
      60s));
  ASSERT_TRUE(sibling.enqueue("qev.knockContact",
                              "knock:0:text:" + nlohmann::json{{"contactId", id}}.dump()));
  ASSERT_TRUE(sibling.settled("knock", 20s));
  const auto row = sibling.row("knock");
  EXPECT_EQ(row, "done|{\"dialog\":\"Bei Bo angeklopft.\"}|\n");
  EXPECT_TRUE(a->wait_snapshot([](const nlohmann::json& s) {
    return s["join"]["state"] == "inCall" && s["roster"].size() == 1 &&
           s["roster"][0]["state"] == "connected";
  }));
  EXPECT_EQ(a->snapshot()["join"]["code"], b->snapshot()["join"]["code"]);
  // A second knock while the call runs is refused, and the call stays.
  ASSERT_TRUE(sibling.enqueue("qev.knockContact",
                              "again:0:text:" + nlohmann::json{{"contactId", id}}.dump()));
  ASSERT_TRUE(sibling.settled("again", 20s));
  EXPECT_EQ(sibling.row("again"), "failed||Bitte zuerst das laufende Gespräch verlassen.\n");
  EXPECT_EQ(a->snapshot()["join"]["state"], "inCall");
  for (auto* p : {a, b}) EXPECT_EQ(p->request("command leave {}"), "ok");
  // The ended call is one call node in Qev's projection store.
  EXPECT_TRUE(wait_until(
      [&] {
        return sqlite(tg::projection_db_path({container}, tg::SuiteApp::Qev),
                      "SELECT count(*) FROM nodes WHERE type = 'call'",
                      h->root() / "sqlite.log") == "1\n";
      },
      20s));
}

}  // namespace
}  // namespace qev::call_harness
