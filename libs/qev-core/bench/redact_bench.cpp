// Throughput of the free-text scrubber over 1 MiB of mixed log text.
#include <string>

#include <benchmark/benchmark.h>

#include "qev/core/redact.hpp"

namespace {

std::string mixed_log_text(std::size_t size) {
  static constexpr std::string_view kLines[] = {
      "INFO peer connection state changed from checking to connected after 3 attempts\n",
      "WARN failed to set remote description: invalid sdp line at offset 1742 (m=video)\n",
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
      "a=candidate:842163049 1 udp 1677729535 192.0.2.17 53421 typ srflx\r\n\r\n",
      "a=candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host generation 0\n",
      "ice: selected pair 192.168.1.20:51000 <-> [2001:db8::7]:3478, rtt=23ms\n",
      "join requested with K7PQ-2MXR-BT4W-NZ9C-HD66 from qev://room/K7PQ-2MXR-BT4W-NZ9C-HD66\n",
      "presence: participant 46e9e00b0a3a416281c807c6395fd0f5 name s1:q3RkZ0x1bWVfX2V4YW1wbGVfc2VhbGVk\n",
      "{\"type\":\"offer\",\"roomId\":\"TQ7IIEGH3EOB\",\"from\":\"ee5d5bcbf4ed01bfb177fb0c7d169681\"}\n",
      "Verbindung zu Gerät „Mikrofon“ unterbrochen; erneuter Versuch in 2 s\u00a0…\n",
      "dtls: handshake completed, cipher TLS_AES_128_GCM_SHA256, srtp profile AES_CM_128_HMAC_SHA1_80\n",
  };
  std::string text;
  text.reserve(size + 512);
  for (std::size_t i = 0; text.size() < size; ++i) text += kLines[i % std::size(kLines)];
  text.resize(size);
  return text;
}

void BM_RedactForLog1MiB(benchmark::State& state) {
  const std::string text = mixed_log_text(1 << 20);
  for (auto _ : state) {
    auto out = qev::core::redact_for_log(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactForLog1MiB)->Unit(benchmark::kMillisecond);

// 1 MiB of one repeated piece made to make the scanner work hard: long runs,
// findings that uncover the next one, openers without their closers.
void BM_RedactForLogAdversarial1MiB(benchmark::State& state) {
  static constexpr std::string_view kPieces[] = {
      "60::2%etceDes",
      "1.2.3.4.",
      "[[[[",
      "turn:",
      "s1:",
      "::",
      "fe80::1-K7PQ2MXRBT4WNZ9CHD66-",
      "a.local.",
      "1:",
      "eyJa.",
      "a@b.",
      "/home/",
      "/org/freedesktop/secrets/",
      "?key=",
      "resume-token: ",
      "k7pq ",
      "AB:",
      "Ab1+",
      "wss://a@",
  };
  const std::string_view piece = kPieces[static_cast<std::size_t>(state.range(0))];
  std::string text;
  while (text.size() < (1u << 20)) text += piece;
  for (auto _ : state) {
    auto out = qev::core::redact_for_log(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(piece));
}
BENCHMARK(BM_RedactForLogAdversarial1MiB)->DenseRange(0, 18)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
