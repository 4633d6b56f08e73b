#pragma once
// One call of a command from a page and the channel that answers it once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavro/support/result.hpp"

namespace qev::app::commands {

// A JSON value as compact text, written once by the handler; or, with
// `bytes`, raw bytes that the page receives as an ArrayBuffer.
struct JsonText {
  std::string text;
  bool bytes = false;
};
using Answer = tavro::support::Result<JsonText, std::string>;

// Answers a call exactly once. A reply that is dropped unanswered (a handler
// that returned or failed without answering) answers with an error, so the
// page's promise always settles. Safe to use from any thread.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  Reply() = default;
  Reply(std::string command, Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(const nlohmann::json& value);
  // A value already written as JSON text (a document that keeps its key order).
  void ok_text(std::string json_text);
  void ok_bytes(std::string bytes);
  void fail(std::string text);
  void answer(Answer answer);
  bool answered() const { return sink_ == nullptr; }

 private:
  void release();
  std::string command_;
  std::unique_ptr<Sink> sink_;
};

// "Command <name> ended without an answer".
std::string no_answer(std::string_view name);

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // named arguments, lower camel case
  std::string window;                               // label of the calling window
  std::string webview;                              // label of its web view
  std::string origin;                               // origin of the calling page
  Reply reply;
};

// Reading of named arguments with the shell's "invalid args" texts. This is
// the plain reading every handler uses until the app data forms provide typed
// readers of their own; those plug in behind `arg_error`.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
tavro::support::Result<T, std::string> arg(const Call& call, std::string_view key);
// Absent or null reads as none.
template <class T>
tavro::support::Result<std::optional<T>, std::string> opt_arg(const Call& call, std::string_view key);

}  // namespace qev::app::commands
