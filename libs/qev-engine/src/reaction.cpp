// The reaction emoji, the signing message and the signed record. The record
// travels sealed, so the relay sees neither the emoji nor the signature.
#include "qev/engine/reaction.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "tavro/support/encoding.hpp"
#include "tavro/support/json_reader.hpp"
#include "tavro/support/json_writer.hpp"

namespace qev::engine {

using tavro::support::as_bytes;
using tavro::support::err;
using tavro::support::JsonWriter;
using tavro::support::PullReader;
using tavro::support::ReadFailure;

std::string_view text(ReactionError e) {
  switch (e) {
    case ReactionError::NotAllowed:
      return "not an allowed reaction";
    case ReactionError::SealFailed:
      return "the reaction could not be sealed";
    case ReactionError::OpenFailed:
      return "the reaction does not open with the room key";
    case ReactionError::BadRecord:
      return "not a signed reaction";
    case ReactionError::WrongSigner:
      return "the reaction is signed by another participant";
    case ReactionError::BadSignature:
      return "the reaction signature does not verify";
  }
  return "unknown reaction error";
}

bool is_allowed_reaction(std::string_view emoji) {
  // Each entry is four bytes long, which the size test below relies on; an emoji of another length
  // added here would never match.
  static constexpr std::array<std::string_view, 5> kFour = {
      "\xF0\x9F\x91\x8D",  // thumbs up
      "\xF0\x9F\x98\x82",  // face with tears of joy
      "\xF0\x9F\x8E\x89",  // party popper
      "\xF0\x9F\x91\x8F",  // clapping hands
      "\xF0\x9F\xA4\xAF",  // exploding head
  };
  // Six bytes, the heart with its variation selector. The bare three-byte heart fails both length
  // tests and is refused.
  static constexpr std::string_view kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  if (emoji.size() == kHeart.size()) return emoji == kHeart;
  if (emoji.size() != 4) return false;
  for (auto e : kFour)
    if (emoji == e) return true;
  return false;
}

// Signer and verifier both build the message here, so the order of the parts is covered by the
// signature. JSON strings keep the borders between parts: "ab", "c" and "a", "bc" give different
// messages.
std::string build_reaction_message(std::string_view room_id, std::string_view sender,
                                   std::string_view recipient, std::string_view reaction_id,
                                   std::string_view sent_at, std::string_view emoji) {
  JsonWriter w(128);
  w.begin_array();
  for (auto part : {kReactionLabel, room_id, sender, recipient, reaction_id, sent_at, emoji})
    w.string(part);
  w.end_array();
  // Texts that are not UTF-8 come out replaced and so can never verify.
  return w.take();
}

// Sequence 7 gives "7:" and the uuid. reaction_sequence() reads the number back and refuses 0, so
// a sequence has to start at 1 to be shown.
std::string make_reaction_id(std::uint64_t sequence, const proto::Uuid& uuid) {
  return fmt::format("{}:{}", sequence, uuid.to_string());
}

std::string format_sent_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring instead of truncating keeps the parts in range before 1970: one millisecond before
  // the epoch gives 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     (ms - secs).count());
}

std::string write_signed_reaction(const SignedReaction& r) {
  JsonWriter w(256);
  w.begin_object()
      .key("emoji")
      .string(r.emoji)
      .key("pubkey")
      .string(r.pubkey)
      .key("signature")
      .begin_array();
  // The signature is written as an array of byte values, the form read_signature() takes back.
  for (auto b : r.signature) w.u64(b);
  w.end_array().end_object();
  return w.take();
}

namespace {

// The order fixes three things at once: the bit in the seen mask, the index read_field() switches
// on and the position in the array form.
constexpr std::array<std::string_view, 3> kFields = {"emoji", "pubkey", "signature"};

crypto::Signature read_signature(PullReader& r) {
  crypto::Signature sig{};
  std::size_t n = 0;
  r.read_sequence([&] {
    // Has to stand before the write, since it keeps n inside the array; this relies on data() not
    // returning.
    if (n == sig.size()) r.data("more than 64 signature bytes");
    sig[n++] = static_cast<std::uint8_t>(r.read_unsigned(255, "u8"));
  });
  if (n != sig.size()) r.data("fewer than 64 signature bytes");
  return sig;
}

void read_field(PullReader& r, std::size_t index, SignedReaction& out) {
  if (index == 0)
    out.emoji = r.read_string();
  else if (index == 1)
    out.pubkey = r.read_string();
  else
    out.signature = read_signature(r);
}

// Takes the record as an object with its fields in any order, or as an array in the order of
// kFields. Either way each field must come exactly once.
SignedReaction read_record(PullReader& r) {
  SignedReaction out;
  std::size_t count = 0;
  if (r.peek() == '{') {
    std::uint8_t seen = 0;
    r.read_map([&](std::string name) {
      std::size_t i = 0;
      while (i < kFields.size() && kFields[i] != name) ++i;
      if (i == kFields.size()) r.data("unknown field");
      if (seen & (1u << i)) r.data("duplicate field");
      seen |= static_cast<std::uint8_t>(1u << i);
      read_field(r, i, out);
    });
    // One bit per field: emoji and signature without pubkey give 0b101 and are refused.
    if (seen != 0b111) r.data("missing field");
    return out;
  }
  if (r.peek() != '[') r.invalid_type("struct SignedReaction");
  r.read_sequence([&] {
    if (count == kFields.size()) r.data("more than 3 elements");
    read_field(r, count++, out);
  });
  if (count != kFields.size()) r.data("fewer than 3 elements");
  return out;
}

// Ties the sealed text to its sender, id and sending time, so opening needs the same three values.
// payload.emoji is left out because it is filled only after sealing.
std::string associated_data(std::string_view sender, const proto::ReactionPayload& p) {
  return fmt::format("{}|{}|{}|{}", kReactionSealLabel, sender, p.id, p.sentAt);
}

}  // namespace

tavro::support::Result<SignedReaction, ReactionError> read_signed_reaction(std::string_view text) {
  auto r = tavro::support::run_reader<SignedReaction>(
      text, [](PullReader& reader) { return read_record(reader); });
  if (!r) return err(ReactionError::BadRecord);
  return std::move(*r);
}

tavro::support::Result<proto::ReactionPayload, ReactionError> make_signed_reaction(
    const crypto::IdentityKey& key, const crypto::RoomKeys& room, std::string_view recipient,
    std::string_view reaction_id, std::string_view emoji, std::string_view sent_at) {
  if (!is_allowed_reaction(emoji)) return err(ReactionError::NotAllowed);
  const auto& own = key.participant_id().view();
  const auto message =
      build_reaction_message(room.room_id.view(), own, recipient, reaction_id, sent_at, emoji);
  // The key travels in the record because the opening side is given only the sender's id, not a
  // key.
  SignedReaction record{std::string(emoji), key.public_key().str(), key.sign(as_bytes(message))};
  proto::ReactionPayload payload{std::string(reaction_id), {}, std::string(sent_at)};
  auto sealed = crypto::seal_text(write_signed_reaction(record), room.seal_key,
                                  as_bytes(associated_data(own, payload)));
  if (!sealed) return err(ReactionError::SealFailed);
  payload.emoji = sealed->str();
  return payload;
}

tavro::support::Result<std::string, ReactionError> open_signed_reaction(
    std::string_view sender, const proto::ReactionPayload& payload, const crypto::RoomKeys& room,
    std::string_view own_id) {
  // Id and time are used as received; a change to either changes the associated data, and opening
  // fails.
  auto plain = crypto::open_sealed_text(payload.emoji, room.seal_key,
                                        as_bytes(associated_data(sender, payload)));
  if (!plain) return err(ReactionError::OpenFailed);
  auto record = read_signed_reaction(*plain);
  if (!record) return err(record.error());
  auto handle = core::PublicKeyHandle::parse(record->pubkey);
  // The record names its own key, so a signature that verifies proves nothing about the sender
  // until that key is tied to the sender's id.
  if (!handle || !crypto::signer_is(*handle, sender)) return err(ReactionError::WrongSigner);
  // The own id stands in as recipient: a copy signed for another participant gives a different
  // message and ends as BadSignature.
  const auto message = build_reaction_message(room.room_id.view(), sender, own_id, payload.id,
                                              payload.sentAt, record->emoji);
  if (!crypto::verify(*handle, as_bytes(message), record->signature))
    return err(ReactionError::BadSignature);
  // The allowed list is not applied here; ReactionBook::accept() does that.
  return std::move(record->emoji);
}

}  // namespace qev::engine
