// The frame WebSocket against a Beast client on loopback.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frames_fixture.hpp"
#include "qev/app/frames/commands.hpp"
#include "qev/app/frames/ws.hpp"
#include "qev/asio/websocket.hpp"
#include "qev/media/frame_packet.hpp"

namespace qev::app::frames {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::kCam;

// A blocking client for the tests. Its operations go through run_blocking on io, and no thread
// here runs io in between. io is declared before ws because the socket is built on its executor
// and must be destroyed first.
struct Client {
  asio::io_context io;
  std::unique_ptr<ws::WebSocket> ws = ws::plain_websocket(io.get_executor());

  std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(
        std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  }
  // The handshake's error (empty on success); `status` gets the refusal status.
  boost::system::error_code connect(const WsOffer& offer, std::string target = {},
                                    std::string origin = "qev-app://localhost", int* status = nullptr) {
    const auto port = port_of(offer.url);
    if (auto ec = ws::run_blocking(io, ws->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port))))
      return ec;
    ws->set_upgrade_headers({{{"Origin", origin}}, false});
    // The Host carries the address and port that were dialled, as the server's check demands. An
    // empty target stands for the offer's own path and token.
    const auto up = ws::run_blocking(io, ws->handshake("127.0.0.1:" + std::to_string(port),
                                                       target.empty() ? "/f?token=" + offer.token : target));
    if (status) *status = static_cast<int>(up.status);
    return up.error;
  }
  void write(std::string_view data, bool text) {
    if (auto ec = ws::run_blocking(io, ws->write(data, text))) throw boost::system::system_error(ec);
  }
  void send(std::string_view text) { write(text, true); }
  // The next data message, or nothing when the connection closed.
  std::optional<std::vector<std::uint8_t>> next() {
    auto m = ws::run_blocking(io, ws->read());
    if (m.error) return std::nullopt;
    return std::vector<std::uint8_t>(m.data.begin(), m.data.end());
  }
  std::uint64_t next_sequence() {
    auto m = next();
    // 0 stands for a closed connection or an unreadable header; no test expects it as a sequence
    // number.
    if (!m) return 0;
    auto h = media::read_packet_header(*m);
    return h ? h->sequence : 0;
  }
  // Reads until the server closes; its close code and reason.
  std::pair<int, std::string> closed() {
    // Frames still under way are read and dropped. The close information is fetched after the read
    // has failed.
    while (next()) {
    }
    const auto info = ws->close_info();
    return {static_cast<int>(info.code), info.reason};
  }
};

// Every test gets its own runtime with the socket transport allowed. offer is initialised from rt,
// so rt must be declared first.
struct FramesSocketTest : ::testing::Test {
  testing::FramesRuntime rt{FrameTransport::WebSocketAllowed};
  WsOffer offer = rt.state->ws_offer("main").value();

  std::uint32_t subscribe(std::string label = "main") {
    return frame_subscribe(*rt.state, label, label, kCam, {16, 16}, 60)->id;
  }
};

TEST_F(FramesSocketTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string target;
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"wrong path", "/g?token=" + offer.token, "qev-app://localhost", 404},
      {"unknown token", "/f?token=ffffffffffffffffffffffffffffffff", "qev-app://localhost", 403},
      {"foreign origin", "/f?token=" + offer.token, "https://example.org", 403},
  };
  for (const auto& c : cases) {
    Client client;
    int status = 0;
    // An error code converts to true when it is set, so EXPECT_TRUE means refused here and
    // EXPECT_FALSE below means connected.
    EXPECT_TRUE(client.connect(offer, c.target, c.origin, &status)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
  Client good;
  EXPECT_FALSE(good.connect(offer));
}

// A connection starts with a credit of two; a frame sent uses one and an ack gives one back, up to
// two. Pictures published without credit are not queued: the next ack brings the newest one. The
// sequence numbers count publications, so a gap in them shows which pictures were skipped.
TEST_F(FramesSocketTest, CreditLimitsFramesInFlight) {
  const auto id = subscribe();
  Client client;
  ASSERT_FALSE(client.connect(offer));
  client.send("bind " + std::to_string(id) + " i420");
  rt.hub->publish(kCam, testing::grey(32, 32));
  auto first = client.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(media::read_packet_header(*first)->subscription, id);
  // 16 * 16 * 3 / 2 = 384 bytes of I420, the subscribed size, although the picture published is
  // 32x32.
  EXPECT_EQ(first->size(), media::kPacketHeaderSize + 16 * 16 * 3 / 2);
  rt.hub->publish(kCam, testing::grey(32, 32));
  EXPECT_EQ(client.next_sequence(), 2u);
  // No credit left: a picture published now must not be sent before the ack.
  rt.hub->publish(kCam, testing::grey(32, 32));
  // Gives the server time to send picture 3 if it wrongly would; it would then arrive in place of
  // 4.
  std::this_thread::sleep_for(150ms);
  rt.hub->publish(kCam, testing::grey(32, 32));
  client.send("ack");
  // Picture 3 was replaced by 4 while there was no credit, and the single ack is used up by
  // sending 4.
  EXPECT_EQ(client.next_sequence(), 4u);
  // Acks beyond a credit of two do not add up.
  for (int i = 0; i < 3; ++i) client.send("ack");
  std::this_thread::sleep_for(150ms);  // the acks are taken before the next picture
  rt.hub->publish(kCam, testing::grey(32, 32));
  EXPECT_EQ(client.next_sequence(), 5u);
  rt.hub->publish(kCam, testing::grey(32, 32));
  EXPECT_EQ(client.next_sequence(), 6u);
  // Pictures 5 and 6 used the two credits. Had the three acks added up, 7 would be sent now and
  // the last read would give 7 instead of 8.
  rt.hub->publish(kCam, testing::grey(32, 32));
  std::this_thread::sleep_for(150ms);
  rt.hub->publish(kCam, testing::grey(32, 32));
  client.send("ack");
  EXPECT_EQ(client.next_sequence(), 8u);
}

TEST_F(FramesSocketTest, RefusedMessagesClose) {
  // Belongs to window "other", while the offer's token is for "main".
  const auto other = subscribe("other");
  struct Case {
    const char* name;
    std::string message;
    bool binary;
    int code;
    std::string reason;
  };
  // An id of another window and an unknown id give the same code and reason. Malformed commands
  // are refused for their form, whatever id they name. The long message exceeds the limit by one
  // byte and closes with 1009 and no reason.
  const Case cases[] = {
      {"another window's subscription", "bind " + std::to_string(other) + " i420", false, 1008,
       "not your subscription"},
      {"unknown id", "bind 999 i420", false, 1008, "not your subscription"},
      {"upper case", "Bind 1 i420", false, 1008, "unknown message"},
      {"trailing space", "bind 1 rgba ", false, 1008, "unknown message"},
      {"ack with argument", "ack 1", false, 1008, "unknown message"},
      {"binary", "ack", true, 1008, "unknown message"},
      {"too long", std::string(kMaxSocketMessage + 1, 'a'), false, 1009, ""},
  };
  for (const auto& c : cases) {
    // A new client per case, because a refused message ends the connection.
    Client client;
    ASSERT_FALSE(client.connect(offer)) << c.name;
    // The second argument means text, hence the negation. An "ack" is valid as text, so that row
    // fails on the binary type alone.
    client.write(c.message, !c.binary);
    const auto [code, reason] = client.closed();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST_F(FramesSocketTest, UnsubscribingClosesTheBoundConnection) {
  const auto id = subscribe();
  Client client;
  ASSERT_FALSE(client.connect(offer));
  client.send("bind " + std::to_string(id) + " rgba");
  rt.hub->publish(kCam, testing::grey(32, 32));
  auto frame = client.next();
  // Having received a frame proves that the bind took effect before the subscription is ended.
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), media::kPacketHeaderSize + 16 * 16 * 4);
  ASSERT_TRUE(frame_unsubscribe(*rt.state, "main", id).ok());
  const auto [code, reason] = client.closed();
  EXPECT_EQ(code, 1001);
  EXPECT_EQ(reason, "subscription ended");
}

TEST_F(FramesSocketTest, PingIsAnsweredWithTheSamePayload) {
  Client client;
  ASSERT_FALSE(client.connect(offer));
  std::string pong;
  // Set before the ping, so that the pong cannot arrive unnoticed.
  client.ws->on_control([&](ws::Control kind, std::string_view payload) {
    if (kind == ws::Control::Pong) {
      pong = std::string(payload);
      client.ws->close_socket();  // ends the read below
    }
  });
  ASSERT_FALSE(ws::run_blocking(client.io, client.ws->ping("hello")));
  // Incoming control frames are handled while a read is pending. No data message will come, so
  // without the close in the handler this read would not return.
  client.next();
  EXPECT_EQ(pong, "hello");
}

TEST_F(FramesSocketTest, ClosedWindowsTokenIsRefused) {
  // offer was fetched when the fixture was built, so it still holds the token issued before the
  // window closed.
  frames_on_window_closed(*rt.state, "main", WindowEventKind::Destroyed);
  Client client;
  int status = 0;
  EXPECT_TRUE(client.connect(offer, {}, "qev-app://localhost", &status));
  EXPECT_EQ(status, 403);
}

// Binds its own listener instead of using the fixture's, so that the test holds the server and can
// drop it.
TEST(FramesSocketServerLifetime, DroppingTheServerClosesConnections) {
  testing::FramesRuntime rt;
  auto tokens = rt.state->tokens();
  auto server = bind_frames_listener(rt.io.get_executor(), rt.hub, tokens).value();
  const WsOffer offer{server->url(), tokens->issue("main")};
  Client client;
  ASSERT_FALSE(client.connect(offer));
  // tokens and the hub live on, so what ends the connection is the server's destruction alone.
  server.reset();
  const auto [code, reason] = client.closed();
  EXPECT_EQ(code, 0) << "a close frame without status";
  Client late;
  // The token is still the one issued; connecting fails because the listener is gone.
  EXPECT_TRUE(late.connect(offer));
}

}  // namespace
}  // namespace qev::app::frames
