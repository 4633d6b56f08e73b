// Costs of the operations a call runs per message: signing and verifying a
// description, sealing and opening a display name, and a door offer.
#include <benchmark/benchmark.h>

#include <string>

#include "qev/crypto/description.hpp"
#include "qev/crypto/door.hpp"
#include "qev/crypto/room.hpp"

namespace {

using namespace qev::crypto;

const std::string kSdp(4000, 'a');  // the size of a typical audio+video offer

// Built at the start of a benchmark function, before its timed loop, so generating the two
// identities and deriving the room keys stays out of the measured time.
struct Setup {
  IdentityKey alice = IdentityKey::generate();
  IdentityKey bob = IdentityKey::generate();
  RoomKeys room = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUV");
};

void BM_SignDescription(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto sig = sign_description(s.alice, s.room, s.bob.participant_id().view(),
                                DescriptionKind::Offer, kSdp);
    // Keeps the optimizer from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignDescription);

void BM_VerifyDescription(benchmark::State& state) {
  Setup s;
  const auto sig = sign_description(s.alice, s.room, s.bob.participant_id().view(),
                                    DescriptionKind::Offer, kSdp);
  // Holds only borrowed views, so the setup, the signature and the text must outlive the loop.
  const SignedDescription d{s.alice.participant_id().view(), kSdp, sig.pubkey.view(),
                            sig.sig.view(), DescriptionKind::Offer};
  for (auto _ : state) {
    // Checks the signature alone, without pins or a replay record; the full verification would
    // refuse the same description as replayed from the second pass on. The local id must be the
    // recipient named when signing.
    auto r = verify_description_signature(s.room, s.bob.participant_id().view(), d);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyDescription);

void BM_SealDisplayName(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto sealed = seal_display_name("Anna Beispiel", s.room.seal_key, s.alice.participant_id().view());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealDisplayName);

void BM_OpenDisplayName(benchmark::State& state) {
  Setup s;
  // Sealed once outside the loop, so only opening is timed; key and participant id must match on
  // both sides.
  const auto sealed =
      seal_display_name("Anna Beispiel", s.room.seal_key, s.alice.participant_id().view());
  for (auto _ : state) {
    auto name = open_display_name(sealed->view(), s.room.seal_key, s.alice.participant_id().view());
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_OpenDisplayName);

void BM_SealDoorOffer(benchmark::State& state) {
  const auto door = DoorKeyPair::generate();
  // Parentheses give a count and a fill value: 32 bytes of 1 and 200 bytes of 2, where braces
  // would make two-element vectors.
  const std::vector<std::uint8_t> nonce(32, 1), offer(200, 2);
  for (auto _ : state) {
    auto sealed = seal_door_offer_payload(door->public_key(), nonce, offer);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealDoorOffer);

void BM_OpenDoorOffer(benchmark::State& state) {
  const auto door = DoorKeyPair::generate();
  const std::vector<std::uint8_t> nonce(32, 1), offer(200, 2);
  const auto sealed = seal_door_offer_payload(door->public_key(), nonce, offer);
  for (auto _ : state) {
    // The ciphertext is 200 + 16 = 216 bytes, within the accepted 16 to 512. The pair is passed as
    // const and keeps its private key, so each pass can open the same offer.
    auto opened = open_door_offer_payload(*door, nonce, sealed->enc, sealed->ciphertext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenDoorOffer);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
