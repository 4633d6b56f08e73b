#pragma once
// The sensitive parts inside one token that no whole-token rule replaced: URL
// user information, addresses glued to words or inside URLs, mDNS host names,
// e-mail addresses, sealed texts after a key, ICE passwords and user
// fragments, certificate fingerprints, 32-byte keys, JSON web tokens, invite
// codes in any letter case, the user's name in a home folder, Secret Service
// items and program links. Paths below a home folder are the line's.
#include <cstddef>
#include <string_view>
#include <vector>

#include "qev/core/redact.hpp"

namespace qev::core::impl {

struct RedactSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  RedactionKind kind = RedactionKind::Address;
};

// Replaces `out` with the spans of `token`, sorted and disjoint. Linear in the
// token's length. The text between spans is scrubbed again as tokens of their
// own, as a second pass would see it beside the markers.
void find_redact_spans(std::string_view token, std::vector<RedactSpan>& out);

// The user's name in each home folder of a line and the whole path below it
// (see home_path_end for where it ends); sorted and disjoint.
void find_home_paths(std::string_view line, std::vector<RedactSpan>& out);

// Invite codes written in five groups of four joined by single spaces, in any
// letter case, whose check symbol holds; the spans are sorted and disjoint.
void find_spaced_codes(std::string_view line, std::vector<RedactSpan>& out);

// Exactly 20 symbols of the invite alphabet, or a grouped code.
bool looks_like_invite_code(std::string_view run);

}  // namespace qev::core::impl
