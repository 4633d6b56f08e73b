// Scrubbing is idempotent for any text, and a secret placed into a line in any
// of the forms the media stack writes never comes out: not an address, not a
// URL's user information, not an ICE password, not a sealed name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/redact.hpp"

namespace {

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::string pick(FuzzedDataProvider& in, std::string_view alphabet, std::size_t min, std::size_t max) {
  std::string s(in.ConsumeIntegralInRange<std::size_t>(min, max), 'x');
  for (char& c : s) c = alphabet[in.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
  return s;
}

std::string ipv4(FuzzedDataProvider& in) {
  std::string s = std::to_string(in.ConsumeIntegralInRange<int>(1, 223));
  for (int i = 0; i < 3; ++i) s += "." + std::to_string(in.ConsumeIntegral<std::uint8_t>());
  return s;
}

std::string ipv6(FuzzedDataProvider& in) {
  static const char* const kHex = "0123456789abcdef";
  std::string s = "2001:db8";
  const int groups = in.ConsumeIntegralInRange<int>(1, 3);
  for (int i = 0; i < groups; ++i) s += ":" + pick(in, kHex, 1, 4);
  return s + "::" + pick(in, kHex, 1, 4);
}

// Text around the item: any bytes but line breaks, kept apart by a space.
std::string filler(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(64);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

void check_secrets(FuzzedDataProvider& in) {
  const std::string before = filler(in), after = filler(in);
  const std::string ip4 = ipv4(in), ip6 = ipv6(in);
  const std::string user = pick(in, "abcdefghijklmnopqrstuvwxyz0123456789._~-", 3, 12);
  const std::string pass = pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-", 6, 24);
  const std::string pwd = pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 22, 24);
  const std::string sealed = "s1:" + pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 16, 40);
  const std::string mdns = pick(in, "0123456789abcdef-", 8, 36) + ".local";
  const std::string port = std::to_string(in.ConsumeIntegral<std::uint16_t>());
  struct Item {
    std::string text;
    std::vector<std::string> secrets;
  };
  const Item items[] = {
      {"turn:" + user + ":" + pass + "@" + ip4 + ":" + port, {user + ":" + pass, ip4}},
      {"TURNS:" + user + ":" + pass + "@" + ip4 + ":" + port + "?transport=tcp", {user + ":" + pass, ip4}},
      {"wss://" + user + ":" + pass + "@signal.example.org/ws", {user + ":" + pass}},
      {"http://" + ip4 + ":" + port + "/x", {ip4}},
      {"wss://" + ip4 + "/ws", {ip4}},
      {"http://[" + ip6 + "]:" + port + "/x", {ip6}},
      {"udp/" + ip4, {ip4}},
      {ip4 + "/32", {ip4}},
      {ip6 + "%eth0", {ip6}},
      {"peer." + ip6, {ip6}},
      {"[" + ip6 + "]:" + port, {ip6}},
      {ip4 + ":" + port, {ip4}},
      {mdns + ":" + port, {mdns}},
      {"sdp: v=0\r\no=- 1 2 IN IP4 " + ip4 + "\r\na=ice-pwd:" + pwd + "\r\n", {ip4, pwd}},
      {"a=ice-pwd:" + pwd, {pwd}},
      {"displayName:" + sealed, {sealed}},
      {sealed + ":more", {sealed}},
  };
  const Item& item = items[in.ConsumeIntegralInRange<std::size_t>(0, std::size(items) - 1)];
  static const std::string_view kGlue[] = {"", ".", ",", ":", "(", ")", "/", "-", "_", "[", "]", "\"", "'"};
  const std::string_view lead = kGlue[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kGlue) - 1)];
  const std::string_view trail = kGlue[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kGlue) - 1)];
  const std::string line = before + " " + std::string(lead) + item.text + std::string(trail) + " " + after;
  const std::string out = qev::core::redact_for_log(line);
  for (const auto& secret : item.secrets) {
    if (count(out, secret) > count(before, secret) + count(after, secret)) {
      std::fprintf(stderr, "leaked %s\nin:  %s\nout: %s\n", secret.c_str(), line.c_str(), out.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = qev::core::redact_for_log(text);
  if (qev::core::redact_for_log(once) != once) std::abort();
  FuzzedDataProvider in(data, size);
  check_secrets(in);
  return 0;
}
