/*
 * Rebuilds the chat part of the snapshot from the engine's state. Engine messages become rows with
 * wall-clock times, the system rows already in the snapshot are carried over, and the two are
 * merged by time and cut to the newest.
 */
#include "qev/app/surface/chat_update.hpp"

#include <algorithm>
#include <limits>

namespace qev::app::state {

namespace {

// With 1,500,000,000 ns and an offset of 1000 ms the result is 2500. A sum that overflows becomes
// the largest value and so sorts last.
std::int64_t wall_ms(std::int64_t time_ns, std::int64_t offset_ms) {
  std::int64_t at = 0;
  if (__builtin_add_overflow(time_ns / 1'000'000, offset_ms, &at))
    return std::numeric_limits<std::int64_t>::max();
  return at;
}

}  // namespace

void apply_chat_state(AppSnapshot& snapshot, const EngineChatState& engine,
                      std::int64_t offset_ms) {
  forms::ChatSnapshot& chat = snapshot.chat;
  chat.unread = engine.unread;
  chat.open = engine.open;

  std::vector<forms::ChatMessage> next;
  next.reserve(engine.messages.size() + chat.messages.size());
  for (const EngineChatMessage& m : engine.messages) {
    forms::ChatMessage row;
    row.id = m.id.to_string();
    row.sender_id = m.sender_id;
    row.sender_name = m.mine ? snapshot.me.name : m.sender_name;
    row.text = m.text;
    row.at = wall_ms(m.time_ns, offset_ms);
    row.mine = m.mine;
    next.push_back(std::move(row));
  }
  // The engine's list replaces the other rows entirely; system rows are kept because they are
  // taken from the snapshot alone.
  for (forms::ChatMessage& kept : chat.messages)
    if (kept.system) next.push_back(std::move(kept));
  // Texts of one millisecond keep the engine's order, which is the order they
  // were sent and arrived in: their ids are random and would shuffle them.
  std::stable_sort(next.begin(), next.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  // The list is sorted oldest first, so the excess is cut from the front.
  if (next.size() > forms::ChatSnapshot::kMaxMessages)
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(
                                                next.size() - forms::ChatSnapshot::kMaxMessages));
  chat.messages = std::move(next);

  chat.glimt.reset();
  if (engine.newest)
    chat.glimt = forms::ChatGlimt{
        engine.newest->id.to_string(), engine.newest->sender_name,
        engine.newest->text.empty() ? std::string(kFileOfferPreview) : engine.newest->text};
}

}  // namespace qev::app::state
