// The reactions a session shows: a sender's reactions are taken in rising
// sequence only, so a replayed or late copy is not shown twice, and both the
// items and the senders are bounded.
#include <algorithm>

#include "qev/engine/reaction.hpp"

namespace qev::engine {

std::optional<std::uint64_t> reaction_sequence(std::string_view reaction_id) {
  const auto colon = reaction_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto digits = reaction_id.substr(0, colon);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0 || !proto::Uuid::parse(reaction_id.substr(colon + 1))) return std::nullopt;
  return n;
}

bool ReactionBook::accept(std::string_view reaction_id, std::string_view sender,
                          std::string_view emoji, session::SessionTime now) {
  if (!is_allowed_reaction(emoji)) return false;
  const auto sequence = reaction_sequence(reaction_id);
  if (!sequence) return false;
  auto last = last_sequence_.find(sender);
  if (last != last_sequence_.end() ? *sequence <= last->second
                                   : last_sequence_.size() >= kReactionSenderLimit)
    return false;
  prune(now);
  if (last != last_sequence_.end())
    last->second = *sequence;
  else
    last_sequence_.emplace(std::string(sender), *sequence);
  if (items_.size() >= kReactionItemLimit) items_.erase(items_.begin());
  items_.push_back({std::string(reaction_id), std::string(sender), std::string(emoji),
                    session::after(now, kReactionShown)});
  return true;
}

bool ReactionBook::prune(session::SessionTime now) {
  return std::erase_if(items_,
                       [&](const ReactionView& r) { return session::is_due(r.deadline, now); }) > 0;
}

std::optional<session::SessionTime> ReactionBook::next_deadline() const {
  if (items_.empty()) return std::nullopt;
  return std::min_element(items_.begin(), items_.end(),
                          [](auto& a, auto& b) { return a.deadline < b.deadline; })
      ->deadline;
}

}  // namespace qev::engine
