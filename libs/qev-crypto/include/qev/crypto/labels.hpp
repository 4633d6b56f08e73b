#pragma once
// Domain-separation labels of every signed statement, binding tag, key
// derivation and HPKE context of the protocol. Each names its purpose and
// version. Every program that must interoperate uses exactly these bytes:
// changing one breaks signatures, room keys or door offers between builds, and
// golden tests pin each of them.
#include <array>
#include <string_view>

#include "qev/core/constants.hpp"

namespace qev::crypto::labels {

// Identity statements.
inline constexpr std::string_view kOvidraProofV1 = "qev/ovidra-proof/v1";
inline constexpr std::string_view kOvidraProofV2 = "qev/ovidra-proof/v2";
inline constexpr std::string_view kContactCard = "qev/contact-card/v1";
inline constexpr std::string_view kContactBinding = "qev/contact-binding/v1";

// Room keys. The ad-hoc room label also names the room on the server, so it
// lives with the room id derivation; the display-name prefix lives with the
// display-name rules.
inline constexpr std::string_view kAdHocRoom = core::kAdHocRoomLabel;
inline constexpr std::string_view kRoomSealKey = "qev/room-seal-key/v2";
inline constexpr std::string_view kRoomBindKey = "qev/room-bind-key/v2";
inline constexpr std::string_view kDisplayNamePrefix = core::kDisplayNamePrefix;

// Door exchange.
inline constexpr std::string_view kDoorOfferSignature = "qev/door-offer-sig/v1";
inline constexpr std::string_view kDoorChallengeBinding = "qev/door-challenge-bind/v1";
inline constexpr std::string_view kDoorChallengeSignature = "qev/door-challenge-sig/v2";
inline constexpr std::string_view kDoorOfferHpkeInfo = "qev/door-offer-hpke/v1";

// Session descriptions.
inline constexpr std::string_view kDescriptionSignature = "qev/description-sig/v2";
inline constexpr std::string_view kPublicKeyBinding = "qev/pk-bind/v2";

// Every label above, for the check that no two are equal.
inline constexpr std::array<std::string_view, 14> kAll = {
    kOvidraProofV1,      kOvidraProofV2,        kContactCard,           kContactBinding,
    kAdHocRoom,          kRoomSealKey,          kRoomBindKey,           kDisplayNamePrefix,
    kDoorOfferSignature, kDoorChallengeBinding, kDoorChallengeSignature, kDoorOfferHpkeInfo,
    kDescriptionSignature, kPublicKeyBinding,
};

}  // namespace qev::crypto::labels
