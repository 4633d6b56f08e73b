// Reading of the envelope records from their JSON text (object or positional form).
#include <array>

#include "json_pull.hpp"
#include "qev/proto/envelope.hpp"

namespace qev::proto {

namespace {

using impl::PullReader;
using impl::RecordShape;

constexpr std::array<std::string_view, 10> kTypeNames{
    "join", "presence", "offer", "answer", "ice", "reaction", "door.challenge", "door.offer", "leave", "error"};

constexpr std::array<std::string_view, 14> kEnvelopeKeys{
    "type", "roomId", "from", "to", "participant", "participants", "sdp",
    "candidate", "reaction", "doorChallenge", "doorOffer", "error", "pubkey", "sig"};
constexpr std::array<bool, 14> kEnvelopeRequired{true, true};
constexpr RecordShape kEnvelopeShape{"struct Envelope", "struct Envelope with 14 elements", kEnvelopeKeys,
                                     kEnvelopeRequired};

constexpr std::array<std::string_view, 6> kParticipantKeys{"id", "displayName", "isMuted",
                                                           "isCameraEnabled", "ovidraSeed", "ovidraSig"};
constexpr std::array<bool, 6> kParticipantRequired{true, true, true, true, false, false};
constexpr RecordShape kParticipantShape{"struct Participant", "struct Participant with 6 elements",
                                        kParticipantKeys, kParticipantRequired};

constexpr std::array<std::string_view, 3> kCandidateKeys{"sdp", "sdpMid", "sdpMLineIndex"};
constexpr std::array<bool, 3> kCandidateRequired{true, false, true};
constexpr RecordShape kCandidateShape{"struct IceCandidate", "struct IceCandidate with 3 elements",
                                      kCandidateKeys, kCandidateRequired};

constexpr std::array<bool, 3> kAllRequired3{true, true, true};
constexpr std::array<std::string_view, 3> kReactionKeys{"id", "emoji", "sentAt"};
constexpr RecordShape kReactionShape{"struct ReactionPayload", "struct ReactionPayload with 3 elements",
                                     kReactionKeys, kAllRequired3};
constexpr std::array<std::string_view, 3> kChallengeKeys{"attemptNonce", "recipientPublicKey", "bindTag"};
constexpr RecordShape kChallengeShape{"struct DoorChallengePayload",
                                      "struct DoorChallengePayload with 3 elements", kChallengeKeys,
                                      kAllRequired3};
constexpr std::array<std::string_view, 3> kOfferKeys{"attemptNonce", "enc", "ciphertext"};
constexpr RecordShape kOfferShape{"struct DoorOfferPayload", "struct DoorOfferPayload with 3 elements",
                                  kOfferKeys, kAllRequired3};

std::optional<std::string> read_opt_string(PullReader& r) {
  if (r.take_null()) return std::nullopt;
  return r.read_string();
}

template <class T, class ReadInner>
std::optional<T> read_opt(PullReader& r, ReadInner&& inner) {
  if (r.take_null()) return std::nullopt;
  return inner(r);
}

Participant read_participant(PullReader& r) {
  Participant p;
  r.read_record(kParticipantShape, [&](std::size_t i) {
    switch (i) {
      case 0: p.id = r.read_string(); break;
      case 1: p.displayName = r.read_string(); break;
      case 2: p.isMuted = r.read_bool(); break;
      case 3: p.isCameraEnabled = r.read_bool(); break;
      case 4: p.ovidraSeed = read_opt_string(r); break;
      case 5: p.ovidraSig = read_opt_string(r); break;
    }
  });
  return p;
}

IceCandidate read_candidate(PullReader& r) {
  IceCandidate c;
  r.read_record(kCandidateShape, [&](std::size_t i) {
    switch (i) {
      case 0: c.sdp = r.read_string(); break;
      case 1: c.sdpMid = read_opt_string(r); break;
      case 2: c.sdpMLineIndex = static_cast<std::uint16_t>(r.read_unsigned(0xFFFF, "u16")); break;
    }
  });
  return c;
}

template <class T>
T read_triple(PullReader& r, const RecordShape& shape, std::string T::*a, std::string T::*b,
              std::string T::*c) {
  T v;
  r.read_record(shape, [&](std::size_t i) {
    std::string s = r.read_string();
    if (i == 0) v.*a = std::move(s);
    else if (i == 1) v.*b = std::move(s);
    else v.*c = std::move(s);
  });
  return v;
}

Envelope read_envelope(PullReader& r) {
  Envelope e;
  r.read_record(kEnvelopeShape, [&](std::size_t i) {
    switch (i) {
      case 0: e.type = static_cast<EnvelopeType>(r.read_unit_variant(kTypeNames)); break;
      case 1: e.roomId = r.read_string(); break;
      case 2: e.from = read_opt_string(r); break;
      case 3: e.to = read_opt_string(r); break;
      case 4: e.participant = read_opt<Participant>(r, read_participant); break;
      case 5:
        e.participants = read_opt<std::vector<Participant>>(r, [](PullReader& rr) {
          std::vector<Participant> list;
          rr.read_sequence([&] { list.push_back(read_participant(rr)); });
          return list;
        });
        break;
      case 6: e.sdp = read_opt_string(r); break;
      case 7: e.candidate = read_opt<IceCandidate>(r, read_candidate); break;
      case 8:
        e.reaction = read_opt<ReactionPayload>(r, [](PullReader& rr) {
          return read_triple(rr, kReactionShape, &ReactionPayload::id, &ReactionPayload::emoji,
                             &ReactionPayload::sentAt);
        });
        break;
      case 9:
        e.doorChallenge = read_opt<DoorChallengePayload>(r, [](PullReader& rr) {
          return read_triple(rr, kChallengeShape, &DoorChallengePayload::attemptNonce,
                             &DoorChallengePayload::recipientPublicKey, &DoorChallengePayload::bindTag);
        });
        break;
      case 10:
        e.doorOffer = read_opt<DoorOfferPayload>(r, [](PullReader& rr) {
          return read_triple(rr, kOfferShape, &DoorOfferPayload::attemptNonce, &DoorOfferPayload::enc,
                             &DoorOfferPayload::ciphertext);
        });
        break;
      case 11: e.error = read_opt_string(r); break;
      case 12: e.pubkey = read_opt_string(r); break;
      case 13: e.sig = read_opt_string(r); break;
    }
  });
  return e;
}

}  // namespace

std::string_view text(EnvelopeType t) {
  auto i = static_cast<std::size_t>(t);
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("join");
}

std::optional<EnvelopeType> parse_envelope_type(std::string_view t) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == t) return static_cast<EnvelopeType>(i);
  return std::nullopt;
}

Result<Envelope, JsonReadError> Envelope::read_json(std::string_view text) {
  return impl::run_reader<Envelope>(text, read_envelope);
}

}  // namespace qev::proto
