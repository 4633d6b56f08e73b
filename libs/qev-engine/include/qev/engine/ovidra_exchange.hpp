#pragma once
// Proof that a participant's Ovidra identity belongs to its identity key. A
// peer whose hello, like ours, announces challenge proofs is sent a fresh
// 32-byte challenge and must answer with a proof bound to it; any other peer
// is checked by the signature its presence record carries. The result is the
// verified identity in the roster, which the participant view shows.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/ids.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/proto/ctl.hpp"

namespace qev::engine {

using OvidraNonce = std::array<std::uint8_t, 32>;

// The exchange state with one peer; cleared when its channel or link goes.
struct OvidraPeerState {
  bool challenge_sent = false;
  std::optional<OvidraNonce> sent_challenge;
  std::optional<std::uint32_t> sent_refresh;
  std::optional<OvidraNonce> received_challenge;
  std::optional<std::uint32_t> received_refresh;
  bool answered = false;
  std::optional<std::uint32_t> own_refresh;
  std::uint32_t own_refresh_counter = 0;
  std::optional<std::uint32_t> peer_refresh;
  std::uint32_t peer_refresh_counter = 0;
  // The answer to our challenge that names a seed the peer's presence does
  // not carry yet: its data channel can overtake the presence that brings
  // the new seed. Checked once the roster advertises that seed; one at a time.
  std::optional<proto::OvidraProof> early_proof;
};

// What the exchange needs of the session's peers and roster.
class OvidraPeers {
 public:
  virtual ~OvidraPeers() = default;
  // A peer entry with a verified description, an open control channel, a
  // live link and a known hello; `v2` tells whether the hello announces
  // challenge proofs. Nothing otherwise.
  virtual std::optional<bool> linked_hello(std::string_view id) const = 0;
  virtual std::optional<core::PublicKeyHandle> pinned_key(std::string_view id) const = 0;
  // The seed and signature the participant's roster entry advertises.
  virtual std::optional<std::pair<std::string, std::string>> advertised(
      std::string_view id) const = 0;
  // True when the roster's verified identity of the participant changed.
  virtual bool set_verified(std::string_view id, std::optional<std::string> identity) = 0;
  virtual void post(std::string_view id, proto::CtlBody message) = 0;
};

// Nothing when the random source fails.
using NonceSource = std::function<std::optional<OvidraNonce>()>;
NonceSource system_nonces();

class OvidraExchange {
 public:
  OvidraExchange(std::shared_ptr<const crypto::IdentityKey> key,
                 std::shared_ptr<const crypto::RoomKeys> room, bool own_v2,
                 std::optional<std::string> own_identity, NonceSource nonces);

  // A hello of a peer announced challenge proofs (ours does too); true the
  // first time for that peer in this session.
  bool add_request(std::string_view id);
  bool is_v2_peer(std::string_view id, const OvidraPeers& peers) const;

  void check(std::string_view id, OvidraPeers& peers);
  void challenge(std::string_view id, std::optional<std::uint32_t> refresh, OvidraPeers& peers);
  void answer(std::string_view id, OvidraPeers& peers);

  void on_challenge(std::string_view id, const proto::OvidraChallenge& m, OvidraPeers& peers);
  void on_refresh(std::string_view id, const proto::OvidraRefresh& m, OvidraPeers& peers);
  void on_proof(std::string_view id, const proto::OvidraProof& m, OvidraPeers& peers);

  // The own identity changed: challenge peers ask again, the others are checked again.
  void set_identity(std::optional<std::string> identity, const std::vector<std::string>& roster_ids,
                    OvidraPeers& peers);
  // The peer's channel closed, it was reset or its link worker ended.
  void clear(std::string_view id) { state_.erase(std::string(id)); }
  // The participant got a new peer entry: a challenge peer must prove itself again.
  void entry_made(std::string_view id, OvidraPeers& peers);

  const OvidraPeerState* state(std::string_view id) const;
  bool take_dirty() { return std::exchange(dirty_, false); }

 private:
  OvidraPeerState& at(std::string_view id) { return state_[std::string(id)]; }
  void verified(std::string_view id, std::optional<std::string> identity, OvidraPeers& peers);
  // The seed `m` proves for our challenge, when the roster advertises it.
  std::optional<std::string> proof_result(std::string_view id, const proto::OvidraProof& m,
                                          OvidraPeers& peers) const;
  void check_early_proof(std::string_view id, OvidraPeers& peers);

  std::shared_ptr<const crypto::IdentityKey> key_;
  std::shared_ptr<const crypto::RoomKeys> room_;
  bool own_v2_;
  std::optional<std::string> own_identity_;
  NonceSource nonces_;
  std::set<std::string, std::less<>> requests_;
  std::map<std::string, OvidraPeerState, std::less<>> state_;
  bool dirty_ = false;
};

}  // namespace qev::engine
