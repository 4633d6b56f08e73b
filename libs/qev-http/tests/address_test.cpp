/*
 * Checks the rules that decide whether an address, URL or redirect counts as public, and the
 * helpers that read a response's length and reason phrase. The tests are tables and direct calls
 * with fixed inputs, many of them chosen on both sides of a limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "qev/http/address.hpp"
#include "qev/http/client.hpp"
#include "qev/http/public.hpp"

namespace qev::http {
namespace {

TEST(PublicAddress, Ranges) {
  const char* kPublic[] = {
      "1.2.3.4",        "100.63.255.255", "100.128.0.0",      "172.15.255.255", "172.32.0.0",
      "192.0.0.9",      "192.0.0.10",     "198.17.255.255",   "198.20.0.0",     "223.255.255.255",
      "::ffff:1.2.3.4", "::1.2.3.4",      "64:ff9b::1.2.3.4", "2a00:1::1",      "3fff:1000::1",
      "2001:1::1",      "2001:1::3",      "2001:3::1",        "2001:4:112::1",  "2001:20::1",
      "2001:3f::1",     "2001:200::1"};
  const char* kNotPublic[] = {"0.1.2.3",
                              "10.1.2.3",
                              "100.64.0.0",
                              "100.127.255.255",
                              "127.0.0.1",
                              "169.254.1.1",
                              "172.16.0.0",
                              "172.31.255.255",
                              "192.0.0.8",
                              "192.0.0.11",
                              "192.0.2.1",
                              "192.88.99.1",
                              "192.168.1.1",
                              "198.18.0.0",
                              "198.19.255.255",
                              "198.51.100.1",
                              "203.0.113.1",
                              "224.0.0.1",
                              "240.0.0.1",
                              "255.255.255.255",
                              "::ffff:127.0.0.1",
                              "::",
                              "::1",
                              "64:ff9b::a00:1",
                              "64:ff9b:1::1",
                              "fe80::1",
                              "fc00::1",
                              "ff02::1",
                              "2002:c000:204::1",
                              "2001:db8::1",
                              "3fff:fff::1",
                              "2001:1::4",
                              "2001:4:113::1",
                              "2001:2::1",
                              "2001:40::1"};
  // make_address throws on text that is not an address, so a typing error in a table fails the
  // test. The streamed text names the failing entry.
  for (const char* a : kPublic) EXPECT_TRUE(is_public_ip(boost::asio::ip::make_address(a))) << a;
  for (const char* a : kNotPublic)
    EXPECT_FALSE(is_public_ip(boost::asio::ip::make_address(a))) << a;
}

TEST(PublicAddress, RedirectTargets) {
  struct Case {
    const char* url;
    bool follow;
  };
  // Following needs https, no user part, not even an empty one, and a public host. The escaped
  // hosts are judged by their decoded value: "0%31%37%37.1" becomes "0177.1", which is loopback,
  // and "0xA9.0376.%31" has the parts 169, 254 and 1, which is link-local. "0x8.0x8.%38.8" is
  // numeric too, but public.
  const Case cases[] = {
      {"HTTPS://Example.COM./path", true},
      {"https://example.com/", true},
      {"https://1.2.3.4/", true},
      {"https://[2a00:1::1]/", true},
      {"http://example.com/", false},
      {"https://LOCALHOST./", false},
      {"https://api.localhost/", false},
      {"https://user@example.com/", false},
      {"https://:@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://10.0.0.1/", false},
      {"https://[::1]/", false},
      {"https://127.1/", false},
      // libcurl decodes escapes in the host after its own numeric
      // normalisation, and connects to what the decoded text means.
      {"https://0x7f.%31/", false},
      {"https://0%31%37%37.1/", false},
      {"https://%31%30.0.0.1./", false},
      {"https://0xA9.0376.%31/", false},
      {"https://0000000000000000000000000000000000000000177.%31/", false},
      {"https://0x8.0x8.%38.8/", true},
      {"https://08.1/", true},  // not a number (8 is no octal digit): a name
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_url(c.url), c.follow) << c.url;

  // Nine visited URLs are the most that still allow another hop; the tenth entry added below turns
  // the same kind of target into an error.
  std::vector<std::string> visited(9, "https://example.com/");
  EXPECT_EQ(public_redirect_rule(visited, "https://example.com/next").action,
            RedirectAction::Follow);
  // A target that is not public gives Stop, not Error: the transfer then delivers the redirect
  // response itself as the final one.
  EXPECT_EQ(public_redirect_rule(visited, "http://example.com/next").action, RedirectAction::Stop);
  visited.push_back("https://example.com/");
  auto tenth = public_redirect_rule(visited, "https://example.com/next");
  EXPECT_EQ(tenth.action, RedirectAction::Error);
  EXPECT_EQ(tenth.error, "too many redirects");
}

// A length counts when the whole value is a number that fits 64 bits. Other values give nullopt,
// never a partial number such as 4 for "4a".
TEST(ResponseHead, AnnouncedLengthAndReason) {
  auto length = [](std::string value) {
    ResponseHead head{200, {{"Content-Length", std::move(value)}}, {}};
    return announced_length(head);
  };
  EXPECT_EQ(length("42"), 42u);
  EXPECT_EQ(length("+42"), 42u);
  // The largest 64-bit value, 2^64 - 1, is still accepted; one more must give nullopt and not wrap
  // round to 0.
  EXPECT_EQ(length("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(length("18446744073709551616"), std::nullopt);
  EXPECT_EQ(length("4a"), std::nullopt);
  EXPECT_EQ(length("-1"), std::nullopt);
  EXPECT_EQ(length("4 2"), std::nullopt);
  EXPECT_EQ(length("4\x01"), std::nullopt);
  // A missing header gives the same nullopt as an unreadable one, so a caller cannot tell the two
  // apart from the result.
  EXPECT_EQ(announced_length(ResponseHead{}), std::nullopt);

  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  // A status without a known phrase gives nullopt instead of a made-up text.
  EXPECT_EQ(reason_phrase(299), std::nullopt);
}

}  // namespace
}  // namespace qev::http
