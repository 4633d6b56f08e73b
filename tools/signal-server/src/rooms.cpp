// Presence and routing of the test server.
#include "rooms.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qev::signal_server::impl {

namespace {

// The server writes the two envelope types only it may send (presence, error);
// the protocol library's writer refuses them as outbound by design.
nlohmann::ordered_json participant_json(const proto::Participant& p) {
  // The ordered type writes keys in the order they are set here. The two optional fields are left
  // out when absent, not sent as null.
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["displayName"] = p.displayName;
  j["isMuted"] = p.isMuted;
  j["isCameraEnabled"] = p.isCameraEnabled;
  if (p.ovidraSeed) j["ovidraSeed"] = *p.ovidraSeed;
  if (p.ovidraSig) j["ovidraSig"] = *p.ovidraSig;
  return j;
}

}  // namespace

std::string error_frame(std::string_view room, std::string_view text) {
  nlohmann::ordered_json j;
  j["type"] = "error";
  j["roomId"] = room;
  j["error"] = text;
  // Bytes that are not valid UTF-8 become replacement characters; with the default handler dump()
  // would throw on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Admission Rooms::admit(const std::string& room_id, const std::string& pid, const std::string& token,
                       const std::shared_ptr<Peer>& peer) {
  // Carries the old peer out of the locked block, so that it is closed without mu_ held: the mutex
  // is not recursive, and a peer calling back into Rooms would deadlock.
  std::shared_ptr<Peer> replaced;
  Admission result;
  {
    std::lock_guard lock(mu_);
    Room& room = rooms_[room_id];
    auto it = room.find(pid);
    if (it != room.end()) {
      // No token proves nothing: an empty one never matches, not even another empty one.
      if (token.empty() || it->second.token != token) return Admission::AlreadyConnected;
      // Only the peer changes. The participant and `order` stay, so a resumed member keeps its
      // place in the presence list without joining again.
      replaced = std::exchange(it->second.peer, peer);
      result = Admission::Resumed;
    } else {
      // Checked for newcomers only: with a limit of 5, a sixth id is refused while one of the five
      // can still resume.
      if (room.size() >= limit_) return Admission::RoomFull;
      // The place is taken from now on, but without a participant the member appears in neither
      // presence nor members() until joined().
      room.emplace(pid, Member{peer, token, std::nullopt, next_order_++});
      result = Admission::Admitted;
    }
  }
  if (replaced) replaced->close_after({});
  return result;
}

void Rooms::joined(const std::string& room_id, const std::string& pid, const Peer* peer,
                   proto::Participant p) {
  std::lock_guard lock(mu_);
  auto r = rooms_.find(room_id);
  if (r == rooms_.end()) return;
  auto it = r->second.find(pid);
  // A late join from a connection that a resume has replaced must not overwrite the new one's
  // state.
  if (it == r->second.end() || it->second.peer.get() != peer) return;
  it->second.participant = std::move(p);
  send_presence_locked(room_id, r->second);
}

void Rooms::remove(const std::string& room_id, const std::string& pid, const Peer* peer) {
  std::lock_guard lock(mu_);
  auto r = rooms_.find(room_id);
  if (r == rooms_.end()) return;
  auto it = r->second.find(pid);
  if (it == r->second.end() || it->second.peer.get() != peer) return;  // replaced by a resume
  // Read before the erase, which invalidates `it`. A member that never joined was in no presence
  // list, so its leaving changes nothing for the others.
  const bool had_joined = it->second.participant.has_value();
  r->second.erase(it);
  if (r->second.empty()) {
    rooms_.erase(r);
    return;
  }
  if (had_joined) send_presence_locked(room_id, r->second);
}

// The caller holds mu_, which keeps the Member pointers valid and queues presence frames in the
// order the room changed.
void Rooms::send_presence_locked(const std::string& room_id, const Room& room) {
  std::vector<const Member*> joined;
  for (const auto& [id, m] : room)
    if (m.participant) joined.push_back(&m);
  if (joined.empty()) return;
  // The map iterates by id; this restores the order of admission. If "zoe" came before "adam", zoe
  // is listed first.
  std::sort(joined.begin(), joined.end(),
            [](const Member* a, const Member* b) { return a->order < b->order; });
  nlohmann::ordered_json j;
  j["type"] = "presence";
  j["roomId"] = room_id;
  j["participants"] = nlohmann::ordered_json::array();
  for (const Member* m : joined) j["participants"].push_back(participant_json(*m->participant));
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const Member* m : joined) m->peer->deliver(text);
}

bool Rooms::relay(const std::string& room_id, const std::string& from,
                  const std::optional<std::string>& to, const std::string& text,
                  const Sender& sender, std::vector<Held>& held) {
  std::lock_guard lock(mu_);
  auto r = rooms_.find(room_id);
  if (r == rooms_.end()) return false;
  // With five in the room this is 4. Members that have not joined yet count too.
  const std::size_t senders = r->second.size() - 1;  // each addressee's room-mates
  auto offer = [&](const Member& m) {
    // A held frame does not change relay()'s result; the caller learns of it only through `held`,
    // and one slow addressee does not keep the frame from the rest.
    if (m.peer->deliver_from(text, sender, senders).held) held.push_back(Held{m.peer, senders});
  };
  if (to) {
    // Being admitted is enough to be addressed; a join is not required.
    auto it = r->second.find(*to);
    if (it == r->second.end()) return false;
    offer(it->second);
    return true;
  }
  for (const auto& [id, m] : r->second)
    if (id != from) offer(m);
  return true;
}

// Sorted by id, unlike the presence list; an unknown room gives an empty list.
std::vector<std::string> Rooms::members(std::string_view room_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto r = rooms_.find(room_id);
  if (r == rooms_.end()) return out;
  for (const auto& [id, m] : r->second)
    if (m.participant) out.push_back(id);
  return out;
}

// The returned shared_ptr keeps the peer alive after the lock is released, even if the member is
// removed meanwhile.
std::shared_ptr<Peer> Rooms::peer(std::string_view room_id, std::string_view pid) const {
  std::lock_guard lock(mu_);
  auto r = rooms_.find(room_id);
  if (r == rooms_.end()) return nullptr;
  auto it = r->second.find(pid);
  return it == r->second.end() ? nullptr : it->second.peer;
}

// A snapshot, joined or not, so that the caller can act on the peers without holding mu_.
std::vector<std::shared_ptr<Peer>> Rooms::all_peers() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [rid, room] : rooms_)
    for (const auto& [id, m] : room) out.push_back(m.peer);
  return out;
}

}  // namespace qev::signal_server::impl
