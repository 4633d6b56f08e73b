// The envelope seeds lead the fuzzer to the writer: every type that travels
// both ways has a seed that decodes, writes and reads back the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "envelope_round_trip.hpp"

namespace qev::proto::fuzz {
namespace {

TEST(EnvelopeFuzzSeeds, EveryTwoWayTypeReachesTheWriter) {
  std::set<EnvelopeType> written;
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEV_ENVELOPE_SEEDS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ++seeds;
    if (round_trip_envelope(text.str()) == EnvelopeReach::Written)
      written.insert(Envelope::decode(text.str())->type);
  }
  EXPECT_GT(seeds, 0u);
  for (const auto type : {EnvelopeType::Offer, EnvelopeType::Answer, EnvelopeType::Ice, EnvelopeType::Reaction,
                          EnvelopeType::DoorChallenge, EnvelopeType::DoorOffer})
    EXPECT_TRUE(written.contains(type)) << text(type);
}

}  // namespace
}  // namespace qev::proto::fuzz
