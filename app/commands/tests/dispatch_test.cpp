// The dispatch: access check, exact names, task and inline handlers, the
// answer of every call, and argument reading.
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "qev/app/commands/dispatch.hpp"

namespace qev::app::commands {
namespace {

// Stands in for the runtime: spawned jobs wait in a queue until run_tasks, so a test decides when
// task handlers run. Answers are kept in the order they arrive, not the order of the calls. The
// spawner and the sinks hold this object's address, so a harness must stay where it was made.
struct Harness {
  std::deque<std::function<void()>> tasks;
  std::vector<std::pair<std::string, Answer>> answers;
  Dispatch dispatch{[this](std::function<void()> job) { tasks.push_back(std::move(job)); }};

  void call(std::string name, std::string window, nlohmann::json args = nlohmann::json::object()) {
    Call c;
    c.name = name;
    c.window = std::move(window);
    c.args = std::move(args);
    // The sink keeps its own copy of the name, because the call's name is moved away with the
    // call.
    c.reply = Reply(name, [this, name](Answer a) { answers.emplace_back(name, std::move(a)); });
    dispatch.handle(std::move(c));
  }
  void run_tasks() {
    while (!tasks.empty()) {
      // The job leaves the queue before it runs, so a job that spawns another one leaves the queue
      // consistent, and the loop picks up the new one too.
      auto job = std::move(tasks.front());
      tasks.pop_front();
      job();
    }
  }
  std::string error(std::size_t i) const {
    // A success gives a fixed marker, so comparing it with an expected error fails with a readable
    // text. An answer that never came makes at() throw.
    return answers.at(i).second.ok() ? "<ok>" : answers.at(i).second.error();
  }
};

TEST(Dispatch, RefusesBeforeTheHandler) {
  Harness h;
  int calls = 0;
  for (const char* name : {"join", "set_muted", "get_snapshot"})
    h.dispatch.bind(name, [&](Call c) {
      ++calls;
      c.reply.ok(nullptr);
    });
  // Handlers are bound for the first two names, so these refusals come from the grants: "join"
  // belongs to the panel and "set_muted" to no window. The other three names match no command.
  h.call("join", "settings");
  h.call("set_muted", "panel");
  h.call("Join", "panel");
  h.call("", "panel");
  h.call("nope", "panel");
  // Draining the queue first makes the zero below count: a job queued by mistake would run now and
  // raise it.
  h.run_tasks();
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(h.answers.size(), 5u);
  EXPECT_EQ(h.error(0), "Command join not allowed by ACL");
  EXPECT_EQ(h.error(1), "Command set_muted not allowed by ACL");
  EXPECT_EQ(h.error(2), "Command Join not allowed by ACL");
  // The two spaces are right, as the empty name stands between them.
  EXPECT_EQ(h.error(3), "Command  not allowed by ACL");
  EXPECT_EQ(h.error(4), "Command nope not allowed by ACL");
}

TEST(Dispatch, AComponentsCommandsReachItsHandlerByTheirOwnNames) {
  Harness h;
  std::vector<std::string> seen;
  h.dispatch.bind_plugin("updater", [&](Call& call) {
    seen.push_back(call.name);
    // Returning false without touching the reply leaves the call to its owner.
    if (call.name != "check") return false;
    call.reply.ok(nullptr);
    return true;
  });
  // Granted to no window: refused before the handler.
  h.call("plugin:updater|check", "settings");
  EXPECT_EQ(h.error(0), "Command plugin:updater|check not allowed by ACL");
  EXPECT_TRUE(seen.empty());

  // These calls go straight to invoke, because the access check would refuse the names before the
  // component saw them. They differ from "check" by case or by one letter, and still reach the
  // handler since only the prefix is matched.
  for (const char* name :
       {"plugin:updater|check", "plugin:updater|Check", "plugin:updater|checks"}) {
    Call c;
    c.name = name;
    c.reply = Reply(name, [&h, name](Answer a) { h.answers.emplace_back(name, std::move(a)); });
    const bool handled = h.dispatch.invoke(c);
    EXPECT_EQ(handled, std::string(name) == "plugin:updater|check") << name;
    if (!handled) EXPECT_EQ(c.name, name) << "the name is given back for the not-found answer";
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"check", "Check", "checks"}));
}

// The task is called first but must finish last: only the inline handler has run before run_tasks,
// so the answers arrive as 1, then 2.
TEST(Dispatch, InlineRunsInTheCallAndTasksOnTheRuntime) {
  Harness h;
  std::vector<std::string> seen;
  h.dispatch.bind("get_snapshot", [&](Call c) {
    seen.push_back("inline:" + c.window);
    c.reply.ok(1);
  });
  h.dispatch.bind("join", [&](Call c) {
    seen.push_back("task");
    c.reply.ok(2);
  });
  h.call("join", "panel");
  EXPECT_TRUE(seen.empty()) << "a task command runs later, on the runtime";
  h.call("get_snapshot", "knock");
  EXPECT_EQ(seen, std::vector<std::string>{"inline:knock"});
  h.run_tasks();
  EXPECT_EQ(seen, (std::vector<std::string>{"inline:knock", "task"}));
  ASSERT_EQ(h.answers.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(h.answers[0].second.value().text), 1);
  EXPECT_EQ(nlohmann::json::parse(h.answers[1].second.value().text), 2);
}

TEST(Dispatch, EveryCallEndsInOneAnswer) {
  Harness h;
  // The by-value Call is destroyed when the handler returns, and its Reply then sends the error
  // expected below.
  h.dispatch.bind("join", [](Call) {});  // drops the call unanswered
  h.dispatch.bind("leave", [](Call c) {
    c.reply.ok(true);
    c.reply.fail("twice");  // ignored
  });
  h.call("join", "panel");
  h.call("leave", "panel");
  h.call("copy_invite", "panel");  // granted, no handler yet
  h.run_tasks();
  ASSERT_EQ(h.answers.size(), 3u);
  // The third call comes first in the list: with no handler it is answered at once, while "join"
  // and "leave" wait for run_tasks.
  EXPECT_EQ(h.answers[0].first, "copy_invite");
  EXPECT_EQ(h.error(0), "Command copy_invite not found");
  EXPECT_EQ(h.error(1), "Command join ended without an answer");
  EXPECT_TRUE(h.answers[2].second.ok());
  EXPECT_FALSE(h.dispatch.bind("no_such_command", [](Call) {}));
}

// Holding both calls after their handlers returned shows that an answer is tied to its own Reply
// and not to the running handler or to the order of the calls.
TEST(Dispatch, TwoTasksMayAnswerInEitherOrder) {
  Harness h;
  std::vector<Call> held;
  h.dispatch.bind("join", [&](Call c) { held.push_back(std::move(c)); });
  h.call("join", "panel", {{"input", "a"}});
  h.call("join", "panel", {{"input", "b"}});
  h.run_tasks();
  ASSERT_EQ(held.size(), 2u);
  held[1].reply.ok("b");
  held[0].reply.ok("a");
  ASSERT_EQ(h.answers.size(), 2u);
  // The value is sent as JSON text, so a string keeps its quotes.
  EXPECT_EQ(h.answers[0].second.value().text, "\"b\"");
  EXPECT_EQ(h.answers[1].second.value().text, "\"a\"");
}

TEST(Arguments, InvalidArgsTexts) {
  Call c;
  c.name = "join";
  // The unsigned suffix matters: it stores "big" as unsigned, the kind the u64 reader accepts. The
  // value lies above the u32 limit of 4294967295, so one number serves for both a refusal and a
  // success.
  c.args = {{"input", 5}, {"n", -1}, {"big", 5000000000u}, {"flag", true}, {"none", nullptr}};
  EXPECT_EQ(arg<std::string>(c, "missing").error(),
            "invalid args `missing` for command `join`: command join missing required key missing");
  EXPECT_EQ(arg<std::string>(c, "input").error(),
            "invalid args `input` for command `join`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(arg<std::uint32_t>(c, "n").error(),
            "invalid args `n` for command `join`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(arg<std::uint32_t>(c, "big").error(),
            "invalid args `big` for command `join`: invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(arg<std::uint64_t>(c, "big").value(), 5000000000u);
  EXPECT_EQ(arg<std::int64_t>(c, "n").value(), -1);
  EXPECT_TRUE(arg<bool>(c, "flag").value());
  EXPECT_FALSE(opt_arg<std::string>(c, "none").value().has_value());
  EXPECT_FALSE(opt_arg<std::string>(c, "missing").value().has_value());
  // Being optional excuses a missing or null value only; the 5 is still refused as a boolean.
  EXPECT_FALSE(opt_arg<bool>(c, "input").ok());
  c.args = nlohmann::json::array();  // not an object at all: every key is missing
  EXPECT_EQ(arg<bool>(c, "flag").error(),
            "invalid args `flag` for command `join`: command join missing required key flag");
}

}  // namespace
}  // namespace qev::app::commands
