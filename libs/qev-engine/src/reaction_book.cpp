// The reactions a session shows: a sender's reactions are taken in rising
// sequence only, so a replayed or late copy is not shown twice, and at a
// bounded rate; both the items and the senders are bounded.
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
  auto known = senders_.find(sender);
  if (known != senders_.end() ? *sequence <= known->second.last_sequence
                              : senders_.size() >= kReactionSenderLimit)
    return false;
  if (known == senders_.end()) known = senders_.emplace(std::string(sender), Sender{}).first;
  // A copy past the rate leaves the sequence where it was: the sender's next
  // reaction within the rate is shown.
  if (!known->second.window.admit(now)) return false;
  prune(now);
  known->second.last_sequence = *sequence;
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
