/*
 * Signs session descriptions with the participant key and, where a contact key exists, signs a
 * binding of that contact key to the room, the participant and the peer.
 */
#include "qev/session/identity_signer.hpp"

#include "qev/crypto/description.hpp"
#include "qev/crypto/statements.hpp"

namespace qev::session {

LinkSigner::Signature IdentitySigner::sign_description(std::string_view peer, proto::DescriptionKind kind,
                                                       std::string_view sdp) const {
  const auto k = kind == proto::DescriptionKind::Offer ? crypto::DescriptionKind::Offer : crypto::DescriptionKind::Answer;
  auto signature = crypto::sign_description(*key_, *room_, peer, k, sdp);
  return {signature.pubkey.str(), signature.sig.str()};
}

// Gives nullopt both without a contact key and when signing fails. PeerLink::send_identity_binding
// then sends nothing and leaves binding_sent unset.
std::optional<proto::ContactBinding> IdentitySigner::sign_contact_binding(std::string_view peer) const {
  if (!contact_key_) return std::nullopt;
  auto sig = crypto::sign_contact_binding(*contact_key_, room_->room_id.view(), key_->participant_id().view(), peer);
  if (!sig.ok()) return std::nullopt;
  return proto::ContactBinding{contact_key_->public_key().str(), sig->str()};
}

}  // namespace qev::session
