#pragma once
// What `add_contact` accepts: a room code, or an invitation text whose room
// link may carry the contact's identity after "#contact=".
#include <optional>
#include <string>
#include <string_view>

#include "qev/core/ids.hpp"
#include "qev/core/invite.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::contacts {

inline constexpr std::size_t kContactNameLimit = 4096;
inline constexpr std::size_t kContactInputLimit = 16384;
inline constexpr std::string_view kContactInputTooLong = "Die Kontaktangabe ist zu lang.";
inline constexpr std::string_view kContactInputInvalid =
    "Bitte einen gültigen Einladungs-Link oder Raumcode eingeben.";
inline constexpr std::string_view kContactIdentityInvalid =
    "Die Kontaktidentität im Link ist ungültig.";
inline constexpr std::string_view kContactIdInvalid = "Die Kontaktkennung ist ungültig.";

struct ContactInput {
  core::InviteCode code;
  std::optional<core::PublicKeyHandle> identity;
};

tavro::support::Result<ContactInput, std::string> parse_contact_input(std::string_view input);

}  // namespace qev::app::contacts
