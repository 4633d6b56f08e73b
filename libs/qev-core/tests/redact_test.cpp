#include "qev/core/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qev/core/decision.hpp"
#include "qev/core/ice_policy.hpp"
#include "qev/core/invite.hpp"
#include "test_codes.hpp"

namespace qev::core {
namespace {

TEST(RedactionKind, TextIsTheMarkerNameRoundTrips) {
  struct Case {
    RedactionKind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {RedactionKind::Sdp, "sdp"},
      {RedactionKind::IceCandidate, "ice-candidate"},
      {RedactionKind::Address, "address"},
      {RedactionKind::DisplayName, "display-name"},
      {RedactionKind::ChatText, "chat-text"},
      {RedactionKind::FileName, "file-name"},
      {RedactionKind::InviteCode, "invite-code"},
      {RedactionKind::Key, "key"},
      {RedactionKind::Credential, "credential"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.kind), "<redacted:" + std::string(c.name) + ">");
    EXPECT_EQ(fmt::format("{}", c.kind), text(c.kind));
    EXPECT_EQ(redaction_kind_name(c.kind), c.name);
    EXPECT_EQ(parse_redaction_kind(c.name), c.kind);
  }
  EXPECT_FALSE(parse_redaction_kind("Sdp"));
}

TEST(RedactionKind, TypedValuesPrintMarkersNotValues) {
  const InviteCode code = *InviteCode::parse(test::kValidCode);
  const TurnUrl turn{"turns:ana:pw@relay.test:5349", "ana", "hunter2-secret", true};
  const DecisionEntry entry =
      *DecisionEntry::make("d-1", "Budget bleibt geheim", "0123456789abcdef0123456789abcdef",
                           "Ana Example", 1700000000000);
  struct Case {
    std::string_view name;
    std::string fmt_form, test_form;
    std::vector<std::string_view> markers, hidden;
  };
  const Case cases[] = {
      {"invite code",
       fmt::format("{}", code),
       testing::PrintToString(code),
       {"<redacted:invite-code>"},
       {test::kValidCode, "K7PQ"}},
      {"turn url",
       fmt::format("{}", turn),
       testing::PrintToString(turn),
       {"<redacted:credential>", "relay.test:5349", "force_relay: true"},
       {"hunter2", "pw@"}},
      {"decision",
       fmt::format("{}", entry),
       testing::PrintToString(entry),
       {"<redacted:chat-text>", "<redacted:display-name>", "d-1", "1700000000000"},
       {"Budget", "Ana Example"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fmt_form, c.test_form) << c.name;
    for (auto m : c.markers) EXPECT_NE(c.fmt_form.find(m), std::string::npos) << c.name << m;
    for (auto h : c.hidden) EXPECT_EQ(c.fmt_form.find(h), std::string::npos) << c.name << h;
  }
  EXPECT_EQ(fmt::format("{}", code), "<redacted:invite-code>");
}

TEST(IsIpAddress, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.10", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.168.01.10", false},
      {"192.168.1", false},
      {"256.1.1.1", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4:3478", true},
      {"1.2.3.4:65535", true},
      {"1.2.3.4:65536", false},
      {"1.2.3.4:", false},
      {"::1", true},
      {"::", true},
      {"fe80::1:2", true},
      {"2001:DB8:0:0:8:800:200C:417A", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"12:34:56", false},
      {"[::1]", true},
      {"[::1]:443", true},
      {"[1.2.3.4]", true},
      {"[::1]:", false},
      {"[::1", false},
      {"::1:443x", false},
      {"localhost:80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ip_address(c.text), c.want) << c.text;
}

TEST(RedactToken, Rules) {
  struct Case {
    std::string_view token;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"qev://room/K7PQ-2MXR-BT4W-NZ9C-HD66", "<redacted:invite-code>"},
      {"QEV://anything", "<redacted:invite-code>"},
      {"https://QEV.APP/call#abc", "<redacted:invite-code>"},
      {"s1:AAAAAAAAAAAAAAAA", "<redacted:display-name>"},
      {"s1:AAAAAAAAAAAAAAA", std::nullopt},
      {"s1:AAAAAAA+AAAAAAAA", std::nullopt},
      {"10.0.0.1:5000", "<redacted:address>"},
      {"addr:10.0.0.1", "addr:<redacted:address>"},
      {"9addr:10.0.0.1", std::nullopt},
      {":10.0.0.1", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_token(c.token), c.want) << c.token;
}

TEST(RedactForLog, Table) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"grouped code between words", "join K7PQ-2MXR-BT4W-NZ9C-HD66 now",
       "join <redacted:invite-code> now"},
      {"lower-case code with a wrong check left", "join k7pq-2mxr-bt4w-nz9c-hd67 now",
       "join k7pq-2mxr-bt4w-nz9c-hd67 now"},
      {"code in parentheses with full stop", "(K7PQ2MXRBT4WNZ9CHD66).",
       "(<redacted:invite-code>)."},
      {"three groups", "code K7PQ-2MXR-BT4W", "code <redacted:invite-code>"},
      {"twenty-one symbols left", "K7PQ2MXRBT4WNZ9CHD66A", "K7PQ2MXRBT4WNZ9CHD66A"},
      {"dashes around code kept", "--K7PQ-2MXR-BT4W-NZ9C-HD66--", "--<redacted:invite-code>--"},
      {"code glued inside a token", "code=K7PQ2MXRBT4WNZ9CHD66/x", "code=<redacted:invite-code>/x"},
      {"IPv4 socket address", "from 10.1.2.3:3478 to", "from <redacted:address> to"},
      {"bracketed IPv6 socket and comma", "peer [2001:db8::1]:443, ok",
       "peer <redacted:address>, ok"},
      {"letters colon address full stop", "host:192.168.0.1.", "host:<redacted:address>."},
      {"leading zero left", "ip 10.01.2.3 x", "ip 10.01.2.3 x"},
      {"three numbers left", "ip 10.1.2 x", "ip 10.1.2 x"},
      {"address after equals", "addr=10.1.2.3", "addr=<redacted:address>"},
      {"sealed name", "name s1:abcdefghijklmnop_- done", "name <redacted:display-name> done"},
      {"link of any case", "open QeV://ROOM/x?y", "open <redacted:invite-code>"},
      {"web link", "open https://qev.app/call#K7PQ-2MXR", "open <redacted:invite-code>"},
      {"lone candidate line", "a=candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host\n",
       "<redacted:ice-candidate>\n"},
      {"candidate line indented", "  candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\n",
       "<redacted:ice-candidate>\r\n"},
      {"sdp block then blank line and text",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\n"
       "\r\nafter\r\n",
       "<redacted:sdp>\r\n\r\nafter\r\n"},
      {"sdp ends at a non-sdp line", "v=0\nm=audio 9\nerror 10.0.0.1\nc=IN IP4 x\n",
       "<redacted:sdp>\nerror <redacted:address>\nc=IN IP4 x\n"},
      {"letter-equals outside sdp is scanned", "k=10.0.0.1", "k=<redacted:address>"},
      {"no final line feed", "a\nb", "a\nb"},
      {"unicode spaces are separators", "x\u00a010.0.0.1\u3000y",
       "x\u00a0<redacted:address>\u3000y"},
      {"separators kept", "{\"a\":'b'|c;d}", "{\"a\":'b'|c;d}"},
      {"ill-formed bytes kept", "\xff\xfe 10.0.0.1", "\xff\xfe <redacted:address>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_for_log(c.in), c.want) << c.name;
}

// Lines as the media stack and our own code write them. Credentials and
// addresses go; what is left in clear on purpose stays (host names that are no
// addresses, ports on their own, lower-case codes, version numbers).
TEST(RedactForLog, RealisticLines) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"turn url with user and password", "relay turn:alice:s3cretpass@198.51.100.7:3478 failed",
       "relay turn:<redacted:credential>@<redacted:address> failed"},
      {"turns url with query", "TURNS:bob:pw@relay.example.org:5349?transport=tcp",
       "TURNS:<redacted:credential>@relay.example.org:5349?transport=tcp"},
      {"stun url keeps host name", "stun:stun.example.org:3478", "stun:stun.example.org:3478"},
      {"wss url with user info", "dial wss://ana:hunter2@signal.example.org/ws",
       "dial wss://<redacted:credential>@signal.example.org/ws"},
      {"http url with address", "GET http://192.0.2.10:8080/path?q=1 refused",
       "GET http://<redacted:address>/path?q=1 refused"},
      {"wss url with address", "wss://198.51.100.7/ws closed",
       "wss://<redacted:address>/ws closed"},
      {"url with bracketed IPv6", "http://[2001:db8::7]:443/x", "http://<redacted:address>/x"},
      {"transport and address", "bind udp/198.51.100.7 failed",
       "bind udp/<redacted:address> failed"},
      {"address with prefix length", "route 198.51.100.7/32 via",
       "route <redacted:address>/32 via"},
      {"IPv6 with zone", "link fe80::1%eth0 up", "link <redacted:address>%eth0 up"},
      {"IPv6 glued to a word by a dot", "peer.2001:db8::7 gone", "peer.<redacted:address> gone"},
      {"IPv6 followed by a word after a dot", "2001:db8::7.sock", "<redacted:address>.sock"},
      {"IPv4 glued to a word by a dot", "host.198.51.100.7", "host.<redacted:address>"},
      {"IPv4 after a digit key", "9addr:10.0.0.1", "9addr:<redacted:address>"},
      {"IPv4 with hex after colon", "at 10.0.0.1:cafe", "at <redacted:address>:cafe"},
      {"mDNS host name", "candidate 1f4712db-ea17-4bcf-a596-105139dfd8bf.local:5000 host",
       "candidate <redacted:address>:5000 host"},
      {"sdp after text on one line",
       "setRemoteDescription failed: v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=ice-ufrag:F7gI\r\n"
       "a=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\nnext\r\n",
       "setRemoteDescription failed: <redacted:sdp>\r\nnext\r\n"},
      {"lone ice password line", "a=ice-pwd:x9cml/YzichV2+XlhiMu8g",
       "a=ice-pwd:<redacted:credential>"},
      {"ice password inside text", "bad ice-pwd:x9cml/YzichV2+XlhiMu8g here",
       "bad ice-pwd:<redacted:credential> here"},
      {"sealed name after a key", "displayName:s1:abcdefghijklmnop_- set",
       "displayName:<redacted:display-name> set"},
      {"sealed text then colon and more", "s1:abcdefghijklmnopqr:tail",
       "<redacted:display-name>:tail"},
      {"link after a key", "url:qev://room/x", "url:<redacted:invite-code>"},
      {"C++ names kept", "in std::vector::at and qev::core", "in std::vector::at and qev::core"},
      {"times and versions kept", "at 12:34:56 gst 1.22.0 v1.2.3.4",
       "at 12:34:56 gst 1.22.0 v1.2.3.4"},
      {"host name kept", "relay.test:5349 and localhost:80", "relay.test:5349 and localhost:80"},
      {"mac address kept", "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      // SDP lines without the "v=0" that starts a block.
      {"ice user fragment line", "a=ice-ufrag:F7gI", "a=ice-ufrag:<redacted:credential>"},
      {"candidate in the middle of a line",
       "addIceCandidate failed: candidate:842163049 1 udp 1677729535 203.0.113.7 3478 typ srflx "
       "raddr 10.0.0.2 rport 5000 generation 0 ufrag WbHG network-cost 999",
       "addIceCandidate failed: candidate:842163049 1 udp 1677729535 <redacted:address> 3478 typ "
       "srflx raddr <redacted:address> rport 5000 generation 0 ufrag <redacted:credential> "
       "network-cost 999"},
      {"candidate in JSON",
       "{\"candidate\":\"candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host\",\"sdpMid\":\"0\","
       "\"usernameFragment\":\"F7gI\"}",
       "{\"candidate\":\"candidate:1 1 udp 2122260223 <redacted:address> 5000 typ host\","
       "\"sdpMid\":\"0\",\"usernameFragment\":\"<redacted:credential>\"}"},
      {"sdp fragment",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:F7gI\r\na=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n"
       "a=fingerprint:sha-256 "
       "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:"
       "6F:AF:52:CE:E6:0F\r\na=setup:actpass\r\n",
       "m=audio 9 UDP/TLS/RTP/SAVPF "
       "111\r\na=ice-ufrag:<redacted:credential>\r\na=ice-pwd:<redacted:credential>\r\n"
       "a=fingerprint:sha-256 <redacted:key>\r\na=setup:actpass\r\n"},
      {"sha-1 fingerprint",
       "peer fingerprint 4a:ad:b9:b1:3f:82:18:3b:54:02:12:df:3e:5d:49:6b:19:e5:7c:ab.",
       "peer fingerprint <redacted:key>."},
      // Credentials and names in the query of a URL.
      {"turn credentials in a query",
       "turn:turn.example.org:3478?transport=udp&username=1700000000:alice&credential=c2VjcmV0",
       "turn:turn.example.org:3478?transport=udp&username=<redacted:credential>&credential=<"
       "redacted:credential>"},
      {"turn rest key",
       "GET https://turn.example.org/api/turn?service=turn&username=alice&key=AK1234SECRET failed",
       "GET "
       "https://turn.example.org/api/"
       "turn?service=turn&username=<redacted:credential>&key=<redacted:credential> "
       "failed"},
      {"dial url",
       "dial "
       "wss://signal.example.org/ws?participantId=46e9e00b0a3a416281c807c6395fd0f5&displayName="
       "Anna%20M%C3%BCller&resume=0f0e0d0c#x",
       "dial "
       "wss://signal.example.org/ws?participantId=46e9e00b0a3a416281c807c6395fd0f5&displayName="
       "<redacted:display-name>&resume=<redacted:credential>#x"},
      {"other parameters kept", "GET /x?monkey=banana&keys=1&q=key",
       "GET /x?monkey=banana&keys=1&q=key"},
      {"empty value", "GET /x?token=&a=1", "GET /x?token=&a=1"},
      {"key outside a query kept", "missing key=volume", "missing key=volume"},
      // Resume tokens by their label.
      {"resume token header", "x-qev-resume-token: 00112233445566778899aabbccddeeff",
       "x-qev-resume-token: <redacted:credential>"},
      {"resume token member with spaces", "\"resume_token\" : \"0011aabb\", \"resume_token\":42",
       "\"resume_token\" : \"<redacted:credential>\", \"resume_token\":<redacted:credential>"},
      {"resume token label after a label",
       "{\"resumeToken    [x-qev-resume-token: 00112233445566778899aabbccddeeff",
       "{\"resumeToken    <redacted:credential> <redacted:credential>"},
      {"query name inside a value", "GET /x?token=a?key=c2VjcmV0",
       "GET /x?token=<redacted:credential>=<redacted:credential>"},
      {"resume token member", "{\"resumeToken\":\"00112233445566778899aabbccddeeff\",\"n\":1}",
       "{\"resumeToken\":\"<redacted:credential>\",\"n\":1}"},
      // Invite codes in the forms the join field accepts.
      {"lower-case grouped code", "join k7pq-2mxr-bt4w-nz9c-hd66 now",
       "join <redacted:invite-code> now"},
      {"lower-case code", "code k7pq2mxrbt4wnz9chd66.", "code <redacted:invite-code>."},
      {"mixed-case code", "K7pq-2mXR-bt4w-NZ9C-hd66", "<redacted:invite-code>"},
      {"code with spaces", "Code: K7PQ 2MXR BT4W NZ9C HD66, bitte",
       "Code: <redacted:invite-code>, bitte"},
      {"lower-case code with spaces", "(k7pq 2mxr bt4w nz9c hd66)", "(<redacted:invite-code>)"},
      {"code glued to other text kept", "x:k7pq 2mxr bt4w nz9c hd66 k7pq 2mxr bt4w nz9c hd66:x",
       "x:k7pq 2mxr bt4w nz9c hd66 k7pq 2mxr bt4w nz9c hd66:x"},
      {"code before a colon", "K7PQ 2MXR BT4W NZ9C HD66: weiter", "<redacted:invite-code>: weiter"},
      {"code in brackets", "[k7pq 2mxr bt4w nz9c hd66]-", "[<redacted:invite-code>]-"},
      {"words that fail the check kept", "make sure that they were here",
       "make sure that they were here"},
      {"grouped words kept", "make-sure-that-they-were", "make-sure-that-they-were"},
      // Tokens, addresses, paths and keys.
      {"jwt",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
       "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "Authorization: Bearer <redacted:credential>"},
      {"e-mail address", "invite sent to anna.mueller+qev@example.org.",
       "invite sent to <redacted:address>."},
      {"mailto link", "<mailto:ben@mail.example.de>", "<mailto:<redacted:address>>"},
      {"at signs without a domain kept", "user@localhost and @channel x@y.z1",
       "user@localhost and @channel x@y.z1"},
      {"home folder", "cannot open /home/anna/.config/qev/settings.json: denied",
       "cannot open /home/<redacted:display-name>/<redacted:file-name>: denied"},
      {"file below a home folder", "saved /home/anna/Downloads/Kündigung-Müller.pdf.",
       "saved /home/<redacted:display-name>/<redacted:file-name>."},
      {"home folder in a file url", "file:///home/anna.m/Videos",
       "file:///home/<redacted:display-name>/<redacted:file-name>"},
      {"home folder with a slash only", "cd /home/anna/ now",
       "cd /home/<redacted:display-name>/ now"},
      {"home folder alone", "HOME=/home/anna.", "HOME=/home/<redacted:display-name>."},
      // A path below a home folder is masked whole: a name may hold spaces,
      // quotes, brackets and colons.
      {"path with spaces", "saved /home/anna/My Documents/x.pdf",
       "saved /home/<redacted:display-name>/<redacted:file-name>"},
      {"path with spaces before an error",
       "cannot open /home/anna/My Documents/Steuer 2023.pdf: Permission denied",
       "cannot open /home/<redacted:display-name>/<redacted:file-name>: Permission denied"},
      {"later folder after a colon", "/home/anna/Re: Angebot/Notizen (alt)/plan.txt (2 KiB)",
       "/home/<redacted:display-name>/<redacted:file-name> (2 KiB)"},
      {"quoted path", "open \"/home/anna/Meine Dateien/Brief \"Mai\" (Entwurf).odt\" failed",
       "open \"/home/<redacted:display-name>/<redacted:file-name>\" failed"},
      {"bracketed path", "skipped [/home/anna/a b/c: d]. next",
       "skipped [/home/<redacted:display-name>/<redacted:file-name>]. next"},
      {"path without its end", "(moved /home/anna/Fotos/Urlaub, Juni",
       "(moved /home/<redacted:display-name>/<redacted:file-name>"},
      {"other homes kept", "/data/home/x and /homework/y", "/data/home/x and /homework/y"},
      {"secret service object path", "item /org/freedesktop/secrets/collection/login/42 is locked",
       "item /org/freedesktop/secrets/<redacted:credential> is locked"},
      {"secret service itself kept", "/org/freedesktop/secrets", "/org/freedesktop/secrets"},
      {"secret service item of any bytes",
       "/org/freedesktop/secrets/aliases/~d\xc3\xa9"
       "f~/3:",
       "/org/freedesktop/secrets/<redacted:credential>:"},
      {"32-byte key in base64", "seed AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= stored",
       "seed <redacted:key>= stored"},
      {"32-byte key in base64url", "key:CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YYY.",
       "key:<redacted:key>."},
      {"other lengths kept",
       "CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YY CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YYYY",
       "CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YY CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YYYY"},
      {"long names kept", "ThisIsAVeryLongIdentifierNameWithoutDigitsX",
       "ThisIsAVeryLongIdentifierNameWithoutDigitsX"},
      {"sealed name percent-escaped", "name s1%3AabcdefghijklmnopQR done",
       "name <redacted:display-name> done"},
  };
  for (const auto& c : cases) {
    const std::string once = redact_for_log(c.in);
    EXPECT_EQ(once, c.want) << c.name;
    EXPECT_EQ(redact_for_log(once), once) << c.name;
  }
}

TEST(RedactForLog, SecondPassChangesNothing) {
  const std::string_view lines[] = {
      "1.2.3.4::1",
      "x[::1]qev://y",
      "K7PQ2MXRBT4WNZ9CHD66-1.2.3.4",
      "turn:a@b@1.2.3.4:1/s1:AAAAAAAAAAAAAAAAAA.local",
      "v=0 x\nv=0\na=1\n",
      "a=ice-pwd: v=0\n",
      "?key=?key==x&token=&key",
      "resume-token:: \"resumeToken\":=\"x\"",
      "resumeToken\":ab:[2001:db8::1]:7]&q:resumeToken\": v",
      "k7pq 2mxr bt4w nz9c hd66 2mxr bt4w nz9c hd66-x",
      "1.2.3.4:k7pq 2mxr bt4w nz9c hd66 and k7pq 2mxr bt4w nz9c hd66:1.2.3.4",
      "::avav vwtb wq23 ttba wwvd/",
      "eyJa.eyJb.eyJc.eyJd.e",
      "a@b.cd@e.fg@h.ij /home//home/x/home/y",
      "/org/freedesktop/secrets//org/freedesktop/secrets/x",
      "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C::C2",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
  };
  for (auto line : lines) {
    const std::string once = redact_for_log(line);
    EXPECT_EQ(redact_for_log(once), once) << line;
  }
}

TEST(RedactUrlUserInfo, Table) {
  struct Case {
    std::string_view url, want;
  };
  const Case cases[] = {
      {"wss://ana:hunter2@signal.example.org/ws?x=1",
       "wss://<redacted:credential>@signal.example.org/ws?x=1"},
      {"wss://a@b@host", "wss://<redacted:credential>@host"},
      {"wss://signal.example.org/path@x", "wss://signal.example.org/path@x"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"turn:user@127.0.0.1:3478", "turn:<redacted:credential>@127.0.0.1:3478"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_user_info(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace qev::core
