#include <gtest/gtest.h>

#include "qev/crypto/description.hpp"
#include "qev/crypto/statements.hpp"
#include "qev/session/identity_signer.hpp"

namespace qev::session {
namespace {

TEST(IdentitySignerTest, SignaturesVerifyForTheirRecipient) {
  auto key = std::make_shared<const crypto::IdentityKey>(crypto::IdentityKey::generate());
  auto other = crypto::IdentityKey::generate();
  auto room = std::make_shared<const crypto::RoomKeys>(crypto::RoomKeys::derive("ABCD-EFGH-JKMN-PQRS-TVWX"));
  const std::string me(key->participant_id().view()), them(other.participant_id().view());
  auto contact = std::make_shared<const crypto::IdentityKey>(crypto::IdentityKey::generate());
  IdentitySigner signer(key, room, contact);

  const std::string sdp = "v=0\r\na=ice-ufrag:x\r\n";
  const auto sig = signer.sign_description(them, proto::DescriptionKind::Answer, sdp);
  crypto::SignedDescription received{me, sdp, sig.pubkey, sig.sig, crypto::DescriptionKind::Answer};
  EXPECT_TRUE(crypto::verify_description_signature(*room, them, received).ok());
  received.kind = crypto::DescriptionKind::Offer;
  EXPECT_FALSE(crypto::verify_description_signature(*room, them, received).ok());

  auto binding = signer.sign_contact_binding(them);
  ASSERT_TRUE(binding);
  // Signed by the contact identity, for the participant id of the call.
  EXPECT_EQ(binding->pubkey, contact->public_key().str());
  EXPECT_TRUE(crypto::verify_contact_binding(contact->public_key(), room->room_id.view(), me, them, binding->sig).ok());
  EXPECT_FALSE(crypto::verify_contact_binding(key->public_key(), room->room_id.view(), me, them, binding->sig).ok());
  EXPECT_FALSE(IdentitySigner(key, room, nullptr).sign_contact_binding(them));
}

}  // namespace
}  // namespace qev::session
