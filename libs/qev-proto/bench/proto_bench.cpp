// Throughput of the wire readers and writers on typical and worst-case frames.
#include <benchmark/benchmark.h>

#include <string>

#include "qev/proto/ctl.hpp"
#include "qev/proto/envelope.hpp"
#include "qev/proto/input.hpp"

namespace {

using namespace qev::proto;

// Both ids are 32 characters long, and the tail comparison of sender and recipient is between two
// different values.
const std::string kAlice = "0123456789abcdef0123456789abcdef";
const std::string kBob = "fedcba9876543210fedcba9876543210";

// The text comes from the real writer, which checks the envelope as outbound first, so the fields
// must be valid before the result is dereferenced.
std::string offer_text(std::size_t sdp_bytes) {
  Envelope e = Envelope::description(DescriptionKind::Offer, "ABCDEFGH2345", kAlice, kBob,
                                     std::string(sdp_bytes, 'a'), std::string(43, 'A'),
                                     std::string(86, 'A') + "==");
  return *e.to_json();
}

void BM_EnvelopeDecodeOffer(benchmark::State& state) {
  // Built before the loop, so making the offer is not timed.
  const std::string text = offer_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Envelope::decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The larger size nears the 262144-byte frame limit: 261000 bytes of sdp leave 1144 for the other
// fields and JSON punctuation.
BENCHMARK(BM_EnvelopeDecodeOffer)->Arg(4096)->Arg(261000);

void BM_EnvelopeEncodeOffer(benchmark::State& state) {
  Envelope e = *Envelope::decode(offer_text(4096));
  // Each pass times the outbound checks as well as the writing.
  for (auto _ : state) benchmark::DoNotOptimize(e.to_json());
}
BENCHMARK(BM_EnvelopeEncodeOffer);

// A hostile frame refused by the pre-scan before any parsing.
void BM_EnvelopeRefuseDeep(benchmark::State& state) {
  // At 262017 bytes the frame is within the size limit, but its 17 brackets exceed the nesting
  // limit of 16. The leading spaces put them at the very end, so the scan must cross the whole
  // text.
  const std::string text = std::string(262000, ' ') + std::string(17, '[');
  for (auto _ : state) benchmark::DoNotOptimize(Envelope::decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EnvelopeRefuseDeep);

void BM_CtlDecodeChat(benchmark::State& state) {
  // The 4000-byte text stays under the 4096-byte chat limit.
  const std::string text = R"({"t":"chat","id":"01234567-89ab-cdef-0123-456789abcdef","text":")" +
                           std::string(4000, 'x') + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(CtlMessage::decode(text));
}
BENCHMARK(BM_CtlDecodeChat);

void BM_InputDecode(benchmark::State& state) {
  const std::string text = R"({"shareId":7,"generation":3,"sequence":9,"input":{"kind":"mouseDrag","x":0.25,"y":0.75}})";
  for (auto _ : state) benchmark::DoNotOptimize(ControlInputFrame::decode(text));
}
BENCHMARK(BM_InputDecode);

}  // namespace

BENCHMARK_MAIN();
