#pragma once
// How a refused description is reported.
#include <optional>

#include "qev/crypto/errors.hpp"
#include "qev/engine/peer_link.hpp"

namespace qev::engine::impl {

// The fault of a refused description; none for a replay, which is only counted.
// Only a real signature failure reads as tampering.
std::optional<PeerFault> description_fault(crypto::SignatureError error);

}  // namespace qev::engine::impl
