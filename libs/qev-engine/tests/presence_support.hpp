/*
 * Builds the presence envelopes that the roster tests feed in. Each name is sealed under one
 * shared set of room keys, with associated data that ties it to the participant id, so a test can
 * make an unreadable entry by moving a sealed name to another id.
 */
#pragma once
// Presence lists as the server sends them: names sealed with the room's keys.
#include <string>
#include <string_view>
#include <vector>

#include "engine_support.hpp"
#include "qev/crypto/labels.hpp"
#include "qev/crypto/room.hpp"
#include "qev/proto/envelope.hpp"

namespace qev::engine::testing {

// Derived once, on the first call, and shared by later callers.
inline const crypto::RoomKeys& keys() {
  static const auto k = crypto::RoomKeys::derive(kSecret);
  return k;
}

inline proto::Participant listed(const std::string& id, std::string_view plain) {
  proto::Participant p;
  p.id = id;
  std::string associated(crypto::labels::kDisplayNamePrefix);
  associated += id;
  p.displayName = crypto::seal_text(plain, keys().seal_key,
                                    crypto::ByteView(reinterpret_cast<const std::uint8_t*>(associated.data()),
                                                     associated.size()))
                      ->str();
  return p;
}

inline proto::Envelope presence(std::vector<proto::Participant> list) {
  proto::Envelope env;
  env.type = proto::EnvelopeType::Presence;
  env.roomId = keys().room_id.str();
  env.participants = std::move(list);
  return env;
}

}  // namespace qev::engine::testing
