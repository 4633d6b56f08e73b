#pragma once
// The links' signer over the participant's identity key and the room's keys:
// descriptions are signed for one recipient. With the user's long-term
// contact identity at hand, the contact binding is signed by it (for the
// participant id of this call), so that peers learn who the participant is.
#include <memory>
#include <optional>
#include <string>

#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/session/link_context.hpp"

namespace qev::session {

class IdentitySigner final : public LinkSigner {
 public:
  IdentitySigner(std::shared_ptr<const crypto::IdentityKey> key, std::shared_ptr<const crypto::RoomKeys> room,
                 std::shared_ptr<const crypto::IdentityKey> contact_key)
      : key_(std::move(key)), room_(std::move(room)), contact_key_(std::move(contact_key)) {}

  Signature sign_description(std::string_view peer, proto::DescriptionKind kind, std::string_view sdp) const override;
  std::optional<proto::ContactBinding> sign_contact_binding(std::string_view peer) const override;

 private:
  std::shared_ptr<const crypto::IdentityKey> key_;
  std::shared_ptr<const crypto::RoomKeys> room_;
  std::shared_ptr<const crypto::IdentityKey> contact_key_;
};

}  // namespace qev::session
