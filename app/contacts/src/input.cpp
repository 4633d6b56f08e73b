// The input of `add_contact`.
#include "qev/app/contacts/input.hpp"

#include "tavro/support/text.hpp"

namespace qev::app::contacts {

using tavro::support::Err;

namespace {

// The first White_Space-separated word that is an invite link.
std::optional<std::string_view> first_link(std::string_view text) {
  // pos runs ahead through the text while start stays at the beginning of the current word.
  std::size_t pos = 0;
  std::size_t start = 0;
  auto take = [&](std::size_t end) -> std::optional<std::string_view> {
    const auto word = text.substr(start, end - start);
    // Two separators in a row give an empty word, which is skipped without being parsed.
    if (!word.empty() && core::parse_invite_link(word)) return word;
    return std::nullopt;
  };
  while (pos < text.size()) {
    // Kept because next_code_point moves pos past the separator, which may take several bytes; the
    // word has to end before it.
    const std::size_t at = pos;
    const auto cp = tavro::support::next_code_point(text, pos);
    if (cp && tavro::support::is_white_space(*cp)) {
      if (auto word = take(at)) return word;
      start = pos;
    }
  }
  // The last word has no separator after it, so the loop never offers it.
  return take(text.size());
}

}  // namespace

// The code decides whether the input is accepted at all; the identity is an extra that only a link
// can carry. A bare code, or a link with no fragment, returns without an identity.
tavro::support::Result<ContactInput, std::string> parse_contact_input(std::string_view input) {
  auto code = core::InviteCode::from_link_or_code(input);
  if (!code) return Err(std::string(kContactInputInvalid));
  ContactInput out{std::move(code).value(), std::nullopt};
  const auto link = first_link(input);
  if (!link) return out;
  const auto hash = link->find('#');
  if (hash == std::string_view::npos) return out;
  const auto fragment = link->substr(hash + 1);
  if (!fragment.starts_with("contact")) return out;
  // A fragment such as "other" is ignored above, but "contact" or "contacts" without the equals
  // sign is an error, so a damaged identity is not silently dropped.
  if (!fragment.starts_with("contact=")) return Err(std::string(kContactIdentityInvalid));
  // "contact=" is 8 characters long, so for "contact=abc" the handle parser gets "abc".
  auto handle = core::PublicKeyHandle::parse(fragment.substr(8));
  if (!handle) return Err(std::string(kContactIdentityInvalid));
  out.identity = std::move(handle).value();
  return out;
}

}  // namespace qev::app::contacts
