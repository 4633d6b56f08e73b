// Helpers of the end-to-end tests: the application's logging set up in a
// temporary data folder, the secrets the tests met (to look for in the log
// files afterwards), and waits over a member's events that also look at what
// an earlier wait already read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qev/log/files.hpp"
#include "room_fixture.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::engine::testing {

// Generous: five sessions share a loaded 2-core machine, perhaps under AddressSanitizer.
inline constexpr auto kLongWait = std::chrono::milliseconds(120'000);

// Sets up logging as the application's diag module does, once for the program,
// with QEV_DATA_DIR pointing at a fresh folder and QEV_LOG at debug so that the
// scan sees more than the default lines (but the stack's own lines, which
// would fill a day's file, at info).
class AppLogging final : public ::testing::Environment {
 public:
  static std::filesystem::path& data_dir() {
    static std::filesystem::path dir;
    return dir;
  }
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qev-e2e-data.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    data_dir() = pattern;
    ::setenv("QEV_DATA_DIR", pattern.c_str(), 1);
    ::setenv("QEV_LOG", "debug,libwebrtc=info", 1);
    ::unsetenv("TAVRO_HERMETIC");
    auto dir = log::diag::init_logging({});
    ASSERT_TRUE(dir) << dir.error().text();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(data_dir(), ec);
  }
};

// What must never reach a log file: (what it is, its text).
struct LeakBook {
  std::vector<std::pair<std::string, std::string>> secrets;
  bool filled = false;

  void add(std::string what, std::string value) {
    if (value.size() >= 6) secrets.emplace_back(std::move(what), std::move(value));
  }
  void add_key(const std::string& what, std::span<const std::uint8_t> bytes) {
    add(what + " (hex)", tavro::support::hex_encode(bytes));
    add(what + " (base64)", tavro::support::base64_encode(bytes));
    add(what + " (base64url)", tavro::support::base64url_encode(bytes));
  }
  // The descriptions, ICE passwords, fingerprints, candidates and keys in the
  // frames the server relayed for `participant`.
  void add_frames(const std::vector<std::string>& frames) {
    for (const auto& text : frames) {
      const auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object()) continue;
      if (auto s = j.find("sdp"); s != j.end() && s->is_string()) add_description(s->get<std::string>());
      if (auto c = j.find("candidate"); c != j.end() && c->is_object() && c->contains("sdp"))
        add_candidate((*c)["sdp"].get<std::string>());
      if (auto k = j.find("pubkey"); k != j.end() && k->is_string()) add("public key", k->get<std::string>());
    }
  }

 private:
  void add_description(const std::string& sdp) {
    add("description body", sdp.substr(0, std::min<std::size_t>(sdp.size(), 40)));
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto value_of = [&](std::string_view prefix) { return line.substr(prefix.size()); };
      if (line.starts_with("a=ice-pwd:")) add("ICE password", value_of("a=ice-pwd:"));
      if (line.starts_with("a=ice-ufrag:")) add("ICE user fragment", value_of("a=ice-ufrag:"));
      if (line.starts_with("a=fingerprint:")) add("fingerprint", value_of("a=fingerprint:"));
      if (line.starts_with("a=candidate:")) add_candidate(line.substr(2));
    }
  }
  // "candidate:<foundation> <component> <proto> <priority> <address> <port> typ ..."
  void add_candidate(const std::string& line) {
    add("candidate line", line);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 6) return;
    add("candidate address", w[4] + " " + w[5]);
    add("candidate address", w[4] + ":" + w[5]);
  }
};

inline LeakBook& leak_book() {
  static LeakBook book;
  return book;
}

// Texts that only a description, a candidate or an address carries.
inline const std::vector<std::string>& leak_markers() {
  static const std::vector<std::string> m{"v=0",       "a=fingerprint", "fingerprint:", "ice-pwd",  "ice-ufrag",
                                          "candidate:", "typ host",      "127.0.0.1",    "IN IP4",   "sha-256 "};
  return m;
}

// The first event from index `from` of what `m` has read that `pred` accepts,
// reading on (bounded) until one does.
inline std::optional<SessionEvent> saw_event(Member& m, const std::function<bool(const SessionEvent&)>& pred,
                                             std::size_t from = 0, std::chrono::milliseconds limit = kLongWait) {
  auto& seen = m.events->seen_;
  for (std::size_t i = from; i < seen.size(); ++i)
    if (pred(seen[i])) return seen[i];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto e = m.events->next(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!e) break;
    if (pred(*e)) return e;
  }
  return std::nullopt;
}

// The same for events of type T.
template <class T>
std::optional<T> saw(Member& m, const std::function<bool(const T&)>& pred, std::size_t from = 0,
                     std::chrono::milliseconds limit = kLongWait) {
  auto e = saw_event(
      m, [&](const SessionEvent& e) { auto* t = std::get_if<T>(&e); return t && pred(*t); }, from, limit);
  if (!e) return std::nullopt;
  return std::get<T>(*e);
}

// Whether `m`'s latest view (or a later one, within the limit) satisfies `pred`.
inline bool view_holds(Member& m, const std::function<bool(const SessionView&)>& pred,
                       std::chrono::milliseconds limit = kLongWait) {
  auto& seen = m.events->seen_;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    if (auto* v = std::get_if<ev::StateView>(&*it)) {
      if (pred(*v->view)) return true;
      break;
    }
  return m.events->view_where(pred, limit) != nullptr;
}

// A link that does not come up climbs the recovery ladder: 72 s of its own,
// plus the making of each of its up to eight connections, which five sessions
// under the sanitizers on a loaded two-core machine stretch to seconds each
// (up to 17 s were seen). A wait for links gives them that long.
inline constexpr auto kLadderWait = std::chrono::milliseconds(72'000 + 8 * 20'000);

// Every id of `others` linked (link up, description verified, control open), and no one else.
inline bool linked_to(Member& m, const std::vector<std::string>& others,
                      std::chrono::milliseconds limit = kLadderWait) {
  std::string last;
  const bool ok = view_holds(
      m,
      [&](const SessionView& v) {
        last.clear();
        for (const auto& p : v.participants)
          last += fmt::format("{} link {} verified {} ctl {} fault {}; ", p.id, p.link_state, p.verified,
                              p.control_open, p.fault);
        if (v.participants.size() != others.size()) return false;
        return std::all_of(others.begin(), others.end(), [&](const std::string& id) { return linked(v, id); });
      },
      limit);
  if (!ok) ADD_FAILURE() << m.id() << " last saw: " << last;
  return ok;
}

// Whether `m`'s chat holds a row from each (sender, text) of `rows` (own rows
// carry the own id as sender).
inline bool chat_has(Member& m, const std::vector<std::pair<std::string, std::string>>& rows) {
  return saw<ev::Chat>(m, [&](const ev::Chat& e) {
           const auto* state = std::get_if<ChatEvent::State>(&dynamic_cast<const ChatEvent&>(*e.event).value);
           if (!state) return false;
           return std::all_of(rows.begin(), rows.end(), [&](const auto& want) {
             return std::any_of(state->view.rows.begin(), state->view.rows.end(), [&](const session::ChatRow& r) {
               return r.sender.value_or(m.id()) == want.first && r.text == want.second;
             });
           });
         }).has_value();
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qev::engine::testing
