#pragma once
// The in-call chat section follows the engine's chat: run as the change of an
// `AppState::update` whenever the engine reports its chat state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qev/app/surface/snapshot.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::state {

// What the engine reports of its chat (the call service fills it from the session's view).
struct EngineChatMessage {
  proto::Uuid id;
  std::string sender_id;
  std::string sender_name;
  std::string text;
  bool mine = false;
  std::int64_t time_ns = 0;
};
struct EngineChatNotice {
  proto::Uuid id;
  std::string sender_name;
  std::string text;  // empty for a file offer
};
struct EngineChatState {
  std::vector<EngineChatMessage> messages;
  std::uint32_t unread = 0;
  bool open = false;
  std::optional<EngineChatNotice> newest;  // the newest incoming message
};

inline constexpr std::string_view kFileOfferPreview = "Dateiangebot";

// Rebuilds `chat` from the engine's messages (own ones under the current name
// of `me`, times in milliseconds plus `offset_ms`), keeping the program's own
// system messages; ordered by time, then id, at most ChatSnapshot::kMaxMessages
// (the oldest go first).
void apply_chat_state(AppSnapshot& snapshot, const EngineChatState& engine, std::int64_t offset_ms);

}  // namespace qev::app::state
