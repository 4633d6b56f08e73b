#pragma once
// A command called as a page calls it, and its answer as the page reads it:
// the value's text ("null" for none) or "error: " and the refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qev/app/commands/dispatch.hpp"

namespace qev::app::commands::testing {

inline std::string answer_text(const Answer& a) {
  return a ? a.value().text : "error: " + a.error();
}

// Hands the call to its handler and waits for the answer, at most 30 s (an
// empty text after a failure noted then).
inline std::string invoke_and_wait(Dispatch& dispatch, std::string name, nlohmann::json args,
                                   std::string window = {}) {
  auto answer = std::make_shared<std::promise<std::string>>();
  Call c;
  c.name = name;
  c.args = std::move(args);
  c.window = std::move(window);
  c.reply = Reply(name, [answer](Answer a) { answer->set_value(answer_text(a)); });
  EXPECT_TRUE(dispatch.invoke(c)) << name;
  auto f = answer->get_future();
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return {};
  }
  return f.get();
}

// The whole handling of a page's call on the main loop of `shell` (a shell of
// the tests, turned until the answer is there).
template <class Shell>
std::string handle_on_main(Shell& shell, Dispatch& dispatch, std::string name, nlohmann::json args,
                           std::string window) {
  auto answer = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
  Call c;
  c.name = name;
  c.args = std::move(args);
  c.window = std::move(window);
  c.reply = Reply(name, [answer](Answer a) {
    std::lock_guard lock(answer->first);
    answer->second = answer_text(a);
  });
  shell.post_main([&dispatch, c = std::make_shared<Call>(std::move(c))]() mutable {
    dispatch.handle(std::move(*c));
  });
  shell.pump_until([&] {
    std::lock_guard lock(answer->first);
    return answer->second.has_value();
  });
  std::lock_guard lock(answer->first);
  return answer->second.value_or(std::string());
}

}  // namespace qev::app::commands::testing
