// The frame WebSocket against a Beast client on loopback.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "frames_fixture.hpp"
#include "qev/app/frames/commands.hpp"
#include "qev/app/frames/ws.hpp"
#include "qev/media/frame_packet.hpp"

namespace qev::app::frames {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const media::FrameRole kCam{media::FrameKind::Camera, std::nullopt};

struct Client {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(
        std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  }
  // The handshake's error (empty on success); `status` gets the refusal status.
  beast::error_code connect(const WsOffer& offer, std::string target = {},
                            std::string origin = "qev-app://localhost", int* status = nullptr) {
    const auto port = port_of(offer.url);
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port),
                 target.empty() ? "/f?token=" + offer.token : target, ec);
    if (status) *status = static_cast<int>(res.result_int());
    return ec;
  }
  void send(std::string_view text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  // The next data message, or nothing when the connection closed.
  std::optional<std::vector<std::uint8_t>> next() {
    buffer.consume(buffer.size());
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    const auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    return std::vector<std::uint8_t>(p, p + data.size());
  }
  std::uint64_t next_sequence() {
    auto m = next();
    if (!m) return 0;
    auto h = media::read_packet_header(*m);
    return h ? h->sequence : 0;
  }
  // Reads until the server closes; its close code and reason.
  std::pair<int, std::string> closed() {
    while (next()) {
    }
    return {static_cast<int>(ws.reason().code),
            std::string(ws.reason().reason.data(), ws.reason().reason.size())};
  }
};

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
    EXPECT_TRUE(client.connect(offer, c.target, c.origin, &status)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
  Client good;
  EXPECT_FALSE(good.connect(offer));
}

TEST_F(FramesSocketTest, CreditLimitsFramesInFlight) {
  const auto id = subscribe();
  Client client;
  ASSERT_FALSE(client.connect(offer));
  client.send("bind " + std::to_string(id) + " i420");
  rt.hub->publish(kCam, testing::grey(32, 32));
  auto first = client.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(media::read_packet_header(*first)->subscription, id);
  EXPECT_EQ(first->size(), media::kPacketHeaderSize + 16 * 16 * 3 / 2);
  rt.hub->publish(kCam, testing::grey(32, 32));
  EXPECT_EQ(client.next_sequence(), 2u);
  // No credit left: a picture published now must not be sent before the ack.
  rt.hub->publish(kCam, testing::grey(32, 32));
  std::this_thread::sleep_for(150ms);
  rt.hub->publish(kCam, testing::grey(32, 32));
  client.send("ack");
  EXPECT_EQ(client.next_sequence(), 4u);
  // Acks beyond a credit of two do not add up.
  for (int i = 0; i < 3; ++i) client.send("ack");
  std::this_thread::sleep_for(150ms);  // the acks are taken before the next picture
  rt.hub->publish(kCam, testing::grey(32, 32));
  EXPECT_EQ(client.next_sequence(), 5u);
  rt.hub->publish(kCam, testing::grey(32, 32));
  EXPECT_EQ(client.next_sequence(), 6u);
  rt.hub->publish(kCam, testing::grey(32, 32));
  std::this_thread::sleep_for(150ms);
  rt.hub->publish(kCam, testing::grey(32, 32));
  client.send("ack");
  EXPECT_EQ(client.next_sequence(), 8u);
}

TEST_F(FramesSocketTest, RefusedMessagesClose) {
  const auto other = subscribe("other");
  struct Case {
    const char* name;
    std::string message;
    bool binary;
    int code;
    std::string reason;
  };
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
    Client client;
    ASSERT_FALSE(client.connect(offer)) << c.name;
    client.ws.binary(c.binary);
    client.ws.write(asio::buffer(c.message));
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
  client.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      pong = std::string(payload);
      beast::get_lowest_layer(client.ws).close();  // ends the read below
    }
  });
  client.ws.ping("hello");
  client.next();
  EXPECT_EQ(pong, "hello");
}

TEST_F(FramesSocketTest, ClosedWindowsTokenIsRefused) {
  frames_on_window_closed(*rt.state, "main", WindowEventKind::Destroyed);
  Client client;
  int status = 0;
  EXPECT_TRUE(client.connect(offer, {}, "qev-app://localhost", &status));
  EXPECT_EQ(status, 403);
}

TEST(FramesSocketServerLifetime, DroppingTheServerClosesConnections) {
  testing::FramesRuntime rt;
  auto tokens = rt.state->tokens();
  auto server = bind_frames_listener(rt.io.get_executor(), rt.hub, tokens).value();
  const WsOffer offer{server->url(), tokens->issue("main")};
  Client client;
  ASSERT_FALSE(client.connect(offer));
  server.reset();
  const auto [code, reason] = client.closed();
  EXPECT_EQ(code, 0) << "a close frame without status";
  Client late;
  EXPECT_TRUE(late.connect(offer));
}

}  // namespace
}  // namespace qev::app::frames
