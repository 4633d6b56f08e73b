/*
 * Finds an invite code in whatever a user pastes, and builds the links and messages that carry
 * one. Text without "://" is read whole as a code; otherwise it is split into words, and the first
 * word that is an invitation link decides the result. App links carry the code in the last path
 * segment and web links in the fragment, and the link builders write the same shapes that
 * parse_invite_link reads. Errors of the code parser are mapped to join errors, which have text
 * keys of their own.
 */
#include <fmt/format.h>

#include "ascii.hpp"
#include "qev/core/constants.hpp"
#include "qev/core/invite.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/text.hpp"
#include "wipe.hpp"

namespace qev::core {

namespace {

using impl::ascii_lower;
using impl::equals_ignoring_ascii_case;
using impl::is_ascii_digit;
using impl::is_ascii_letter;

using tavro::support::err;

// A letter, then letters, digits, "+", "-" or ".". A link with an opening bracket stuck to its
// front therefore fails here, and its word is passed over.
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Drops user information up to the last "@" and a numeric port after the last ":".
std::string_view host_of_authority(std::string_view authority) {
  // User information goes first, since it may hold a colon itself: "a:b@room:80" becomes "room:80"
  // and then "room". An empty port is dropped too, while "room:8a" stays whole and later fails the
  // host comparison.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    bool digits = true;
    for (char c : port) digits = digits && is_ascii_digit(c);
    if (digits) authority = authority.substr(0, colon);
  }
  return authority;
}

JoinInputError to_join_error(const InviteCodeError& e) {
  switch (e.kind) {
    case InviteCodeErrorKind::Empty:
      // The field held something, but no code character.
      return {JoinInputErrorKind::WrongLength, 0};
    case InviteCodeErrorKind::Outdated:
      return {JoinInputErrorKind::Outdated, e.length};
    case InviteCodeErrorKind::WrongLength:
      return {JoinInputErrorKind::WrongLength, e.length};
    case InviteCodeErrorKind::BadCharacter:
      return {JoinInputErrorKind::BadCharacter, 0};
    case InviteCodeErrorKind::BadCheck:
      return {JoinInputErrorKind::BadCheck, 0};
    case InviteCodeErrorKind::LowEntropy:
      return {JoinInputErrorKind::LowEntropy, 0};
  }
  return {JoinInputErrorKind::WrongLength, 0};
}

Result<InviteCode, JoinInputError> parse_mapped(std::string_view text) {
  auto code = InviteCode::parse(text);
  if (!code) return err(to_join_error(code.error()));
  return std::move(code).value();
}

}  // namespace

std::string_view join_error_key(JoinInputErrorKind kind) {
  switch (kind) {
    case JoinInputErrorKind::Empty: return "err.join.empty";
    case JoinInputErrorKind::NotAnInvitation: return "err.join.notAnInvitation";
    case JoinInputErrorKind::Outdated: return "err.join.outdated";
    case JoinInputErrorKind::WrongLength: return "err.join.wrongLength";
    case JoinInputErrorKind::BadCharacter: return "err.join.badCharacter";
    case JoinInputErrorKind::BadCheck: return "err.join.badCheck";
    case JoinInputErrorKind::LowEntropy: return "err.join.lowEntropy";
  }
  return "err.join.wrongLength";
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits inside the text: "%41" gives 4 * 16 + 1 = 65, the letter A,
    // while a cut-off "%4" or a bad "%zz" is kept literally. A "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = tavro::support::hex_digit_value(text[i + 1]);
      const int lo = tavro::support::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  if (tavro::support::is_valid_utf8(bytes)) return bytes;
  std::string repaired = tavro::support::to_valid_utf8(bytes);
  impl::wipe(bytes);  // may hold a code
  return repaired;
}

namespace {

// The code text of a link part, without leaving the decoded copy behind.
std::string code_text_of(std::string_view encoded) {
  std::string decoded = percent_decode_lossy(encoded);
  std::string code = normalize_invite_text(decoded);
  impl::wipe(decoded);
  return code;
}

}  // namespace

// No value means that the word is not an invitation link, so the caller goes on to the next word.
// An empty string means a link of the right shape with no code character in it, which ends the
// search with a WrongLength error.
std::optional<std::string> parse_invite_link(std::string_view word) {
  const auto sep = word.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = word.substr(0, sep);
  if (!is_scheme(scheme)) return std::nullopt;

  std::string_view rest = word.substr(sep + 3);
  std::optional<std::string_view> fragment;
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment. Both go before the path is split, so a slash inside them is not taken for a path
  // separator.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);

  std::string_view authority = rest, path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  const std::string_view host = host_of_authority(authority);

  if (equals_ignoring_ascii_case(scheme, kLinkScheme) ||
      equals_ignoring_ascii_case(scheme, DEV_LINK_SCHEME)) {
    // In these links "room" stands where a host would. Trailing slashes are then removed, or the
    // last segment would be empty; with no path at all, last stays empty and so does the code.
    if (!equals_ignoring_ascii_case(host, "room")) return std::nullopt;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view last;
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) last = path.substr(slash + 1);
    return code_text_of(last);
  }
  if (equals_ignoring_ascii_case(scheme, "https")) {
    if (!equals_ignoring_ascii_case(host, kWebInviteHost)) return std::nullopt;
    // The path is compared exactly, including case, unlike scheme and host. The code is taken from
    // the fragment, which browsers do not send to the server, and a link without one does not
    // count as an invitation.
    if (path != "/call" && path != "/call/") return std::nullopt;
    if (!fragment) return std::nullopt;
    return code_text_of(*fragment);
  }
  return std::nullopt;
}

Result<InviteCode, JoinInputError> InviteCode::from_link_or_code(std::string_view text) {
  const std::string_view trimmed = tavro::support::trim_white_space(text);
  if (trimmed.empty()) return err(JoinInputError{JoinInputErrorKind::Empty, 0});
  // The whole text is taken as one code, so spaces between its groups do no harm: normalization
  // drops them.
  if (trimmed.find("://") == std::string_view::npos) return parse_mapped(trimmed);

  // Words are separated by runs of White_Space characters.
  std::size_t pos = 0;
  // Text is stepped through by code point because white space can take several bytes, such as a
  // no-break space. Bytes that do not decode count as part of a word.
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    std::size_t end = pos;
    while (end < trimmed.size()) {
      std::size_t next = end;
      const auto cp = tavro::support::next_code_point(trimmed, next);
      if (cp && tavro::support::is_white_space(*cp)) break;
      end = next;
    }
    if (end > start) {
      // The first invitation link wins, even when its code is faulty: its error is returned and
      // later words are not tried. Other links, such as a plain download address, give no value
      // and are skipped.
      if (auto code_text = parse_invite_link(trimmed.substr(start, end - start))) {
        auto result = parse_mapped(*code_text);
        // Must follow parse_mapped, which reads this string through a view.
        impl::wipe(*code_text);
        return result;
      }
    }
    pos = end;
    while (pos < trimmed.size()) {
      std::size_t next = pos;
      const auto cp = tavro::support::next_code_point(trimmed, next);
      if (!cp || !tavro::support::is_white_space(*cp)) break;
      pos = next;
    }
  }
  return err(JoinInputError{JoinInputErrorKind::NotAnInvitation, 0});
}

// Looks only at the primary subtag: "de", "de-AT" and "DE_ch" are German, while "den", an empty
// tag and all others fall back to English. The size tests come first, so short tags are not read
// past their end.
InviteLanguage invite_language_for(std::string_view tag) {
  if (tag.size() >= 2 && ascii_lower(tag[0]) == 'd' && ascii_lower(tag[1]) == 'e' &&
      (tag.size() == 2 || tag[2] == '-' || tag[2] == '_'))
    return InviteLanguage::German;
  return InviteLanguage::English;
}

// The code is grouped for reading; the dashes vanish again when parse_invite_link normalizes the
// last segment.
std::string room_link(std::string_view scheme, std::string_view code_text) {
  return fmt::format("{}://room/{}", scheme, InviteCode::format_grouped(code_text));
}

std::string web_invite_link(std::string_view code_text) {
  return fmt::format("https://{}/call#{}", kWebInviteHost, InviteCode::format_grouped(code_text));
}

// The app link stands on a line of its own, so it forms a separate word when the whole message is
// pasted into from_link_or_code. The download address has no "/call" path and is not mistaken for
// an invitation. The caller supplies app_link, which is inserted unchanged.
std::string invite_text_app(std::string_view app_link, std::string_view code_text,
                            InviteLanguage language) {
  const std::string grouped = InviteCode::format_grouped(code_text);
  if (language == InviteLanguage::German)
    return fmt::format(
        "Ich lade dich zu einem Videogespräch mit Qev ein.\n\nMit Qev beitreten:\n{}\n\n"
        "Noch kein Qev? Hier herunterladen:\nhttps://{}\n\n"
        "Danach Qev öffnen und diesen Code einfügen:\n{}",
        app_link, kWebInviteHost, grouped);
  return fmt::format(
      "You're invited to a video call on Qev.\n\nJoin with Qev:\n{}\n\n"
      "Don't have Qev yet? Download it here:\nhttps://{}\n\n"
      "Then open Qev and paste this code:\n{}",
      app_link, kWebInviteHost, grouped);
}

// The code is given twice, inside the link and as grouped text for typing into the app. Pasting
// the whole message still works, since the link is a word of its own.
std::string invite_text_web(std::string_view code_text, InviteLanguage language) {
  const std::string grouped = InviteCode::format_grouped(code_text);
  const std::string link = web_invite_link(code_text);
  if (language == InviteLanguage::German)
    return fmt::format(
        "Ich lade dich zu einem Videogespräch mit Qev ein.\n\n"
        "Im Browser oder in der Qev-App beitreten:\n{}\n\nCode für die Qev-App:\n{}",
        link, grouped);
  return fmt::format(
      "You're invited to a video call on Qev.\n\n"
      "Join in your browser or in the Qev app:\n{}\n\nCode for the Qev app:\n{}",
      link, grouped);
}

}  // namespace qev::core
