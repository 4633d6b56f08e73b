// Scrubbing is idempotent for any text, and a secret placed into a line in any
// of the forms the media stack and our own texts write never comes out: not an
// address, not a URL's user information or query credentials, not an ICE
// password or user fragment (also inside a candidate or its JSON form), not a
// fingerprint, resume token, JSON web token, e-mail address, home folder's
// user or the files below it (spaces in their names too), Secret Service
// item, key, invite code or sealed name.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/invite.hpp"
#include "qev/core/redact.hpp"

namespace {

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::string pick(FuzzedDataProvider& in, std::string_view alphabet, std::size_t min,
                 std::size_t max) {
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

// A code whose check symbol holds, in lower case, grouped by `separator`.
std::string lower_code(FuzzedDataProvider& in, char separator) {
  std::array<std::uint8_t, 19> values{};
  for (auto& v : values) v = in.ConsumeIntegralInRange<std::uint8_t>(0, 31);
  std::string symbols;
  for (auto v : values) symbols += qev::core::kInviteAlphabet[v];
  symbols += qev::core::kInviteAlphabet[qev::core::invite_check_symbol(values)];
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0 && separator) out += separator;
    out += static_cast<char>(symbols[i] >= 'A' && symbols[i] <= 'Z' ? symbols[i] - 'A' + 'a'
                                                                    : symbols[i]);
  }
  return out;
}

// 43 symbols of one base64 alphabet with both letter cases and a digit, as
// random key bytes give them.
std::string key_text(FuzzedDataProvider& in, bool url_safe) {
  std::string key =
      pick(in,
           url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
           43, 43);
  key.replace(in.ConsumeIntegralInRange<std::size_t>(0, 40), 3, "Qd7");
  if (key[0] == '/') key[0] = 'x';
  return key;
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
  const std::string pass =
      pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-", 6, 24);
  const std::string pwd =
      pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 22, 24);
  const std::string sealed =
      "s1:" + pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 16, 40);
  const std::string mdns = pick(in, "0123456789abcdef-", 8, 36) + ".local";
  const std::string port = std::to_string(in.ConsumeIntegral<std::uint16_t>());
  const std::string ufrag =
      pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 8, 32);
  const std::string fingerprint = [&] {
    std::string f;
    for (int i = in.ConsumeBool() ? 20 : 32; i > 0; --i)
      f += pick(in, "0123456789ABCDEF", 2, 2) + (i > 1 ? ":" : "");
    return f;
  }();
  const std::string token = pick(in, "0123456789abcdef", 32, 32);
  const std::string name = "n" + pick(in, "abcdefghijklmnopqrstuvwxyz%0123456789ABCDEF", 5, 20);
  const std::string jwt =
      "eyJ" + pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 8, 40) +
      ".eyJ" + pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 8, 40) +
      "." + pick(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 0, 43);
  const std::string mail = pick(in, "abcdefghijklmnopqrstuvwxyz0123456789._%+-", 1, 16) + "@" +
                           pick(in, "abcdefghijklmnopqrstuvwxyz0123456789", 1, 12) + "." +
                           pick(in, "abcdefghijklmnopqrstuvwxyz", 2, 6);
  const std::string home_user = "u" + pick(in, "abcdefghijklmnopqrstuvwxyz0123456789._-", 2, 12);
  const std::string file =
      "f" + pick(in, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-", 6, 24);
  // A name with spaces and punctuation, but none of the ends a path may have
  // in free text (a closing quote or bracket, ": ", " (").
  const std::string spaced = file + " " +
                             pick(in, "abcdefghijklmnopqrstuvwxyz0123456789 ._-,;=&+#!~", 0, 24) +
                             " g" + pick(in, "abcdefghijklmnopqrstuvwxyz0123456789", 6, 12);
  const std::string code_dashes = lower_code(in, '-'), code_spaces = lower_code(in, ' ');
  const std::string key = key_text(in, in.ConsumeBool());
  struct Item {
    std::string text;
    std::vector<std::string> secrets;
    bool any_glue = true;  // false: glue that would make the item longer is not used
  };
  const Item items[] = {
      {"turn:" + user + ":" + pass + "@" + ip4 + ":" + port, {user + ":" + pass, ip4}},
      {"TURNS:" + user + ":" + pass + "@" + ip4 + ":" + port + "?transport=tcp",
       {user + ":" + pass, ip4}},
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
      {"m=audio 9\r\na=ice-ufrag:" + ufrag + "\r\na=fingerprint:sha-256 " + fingerprint,
       {ufrag, fingerprint}},
      {"fingerprint " + fingerprint, {fingerprint}},
      {"turn:" + ip4 + "?transport=udp&username=" + user + "&credential=" + pass, {user, pass}},
      {"https://turn.example.org/api?service=turn&username=" + user + "&key=" + pass, {user, pass}},
      {"wss://signal.example.org/ws?participantId=" + token + "&displayName=" + name +
           "&resume=" + token,
       {name, "resume=" + token}},
      {"x-qev-resume-token: " + token, {token}},
      {"{\"resumeToken\":\"" + token + "\"}", {token}},
      {"join " + code_dashes + " now", {code_dashes}},
      {"code " + code_spaces, {code_spaces}},
      {"Bearer " + jwt, {jwt}, false},
      {"to " + mail, {mail}},
      {"mailto:" + mail, {mail}},
      {"/home/" + home_user + "/.config", {"/home/" + home_user}},
      {"/home/" + home_user + "/Documents/" + file, {"/home/" + home_user, file}},
      {"/home/" + home_user + "/My Documents/" + spaced,
       {"/home/" + home_user, "Documents/", spaced.substr(spaced.rfind(' '))}},
      {"add candidate:1 1 udp 2122260223 " + ip4 + " 5000 typ host generation 0 ufrag " + ufrag,
       {ip4, ufrag}},
      {"{\"sdpMid\":\"0\",\"usernameFragment\":\"" + ufrag + "\"}", {ufrag}},
      {"/org/freedesktop/secrets/collection/" + user + "/7", {user + "/7"}},
      {"seed " + key, {key}, false},
  };
  const Item& item = items[in.ConsumeIntegralInRange<std::size_t>(0, std::size(items) - 1)];
  static const std::string_view kGlue[] = {"",   ",", ":", "(", ")", "[", "]",
                                           "\"", "'", ".", "/", "-", "_"};
  const std::size_t glue_count = item.any_glue ? std::size(kGlue) : std::size(kGlue) - 4;
  const std::string_view lead = kGlue[in.ConsumeIntegralInRange<std::size_t>(0, glue_count - 1)];
  const std::string_view trail = kGlue[in.ConsumeIntegralInRange<std::size_t>(0, glue_count - 1)];
  const std::string line =
      before + " " + std::string(lead) + item.text + std::string(trail) + " " + after;
  const std::string out = qev::core::redact_for_log(line);
  for (const auto& secret : item.secrets) {
    if (count(out, secret) > count(before, secret) + count(after, secret)) {
      // Written whole: the filler may hold NUL bytes.
      for (const std::string* part : {&secret, &line, &out}) {
        std::fwrite(part->data(), 1, part->size(), stderr);
        std::fputc('\n', stderr);
      }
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
