/*
 * Sends requests to the scheme handler through FramesRuntime::call and checks status, headers and
 * body of the answers. Subscriptions are made straight in the hub, and pictures are published or
 * subscriptions ended from the test thread while requests wait on the runtime. Time matters in
 * some tests: a long wait in the query stands against an event that should end it sooner.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frames_fixture.hpp"
#include "qev/app/frames/commands.hpp"
#include "qev/media/frame_packet.hpp"

namespace qev::app::frames {
namespace {

using namespace std::chrono_literals;
using testing::FramesRuntime;
using testing::kCam;

// Goes past frame_subscribe and its label check, so a test can create a subscription for any
// window. The size of 32 by 24 is what the frame test below counts its bytes with.
std::uint32_t subscribe(FramesRuntime& rt, std::string label, media::FrameRole role = kCam) {
  return rt.hub->subscribe({std::move(label), std::move(role), 32, 24, 30}).value();
}

TEST(FramesScheme, HelloWithStartValues) {
  FramesRuntime rt;
  auto r = rt.call("main", "GET", "qev-frames://localhost/hello?sw=1").get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Software rendering is reported with sw=1, but the runtime starts with protocol only, so no
  // socket is offered.
  EXPECT_EQ(
      std::string(r.body.begin(), r.body.end()),
      R"({"eglFailed":false,"reason":"not-probed","renderer":"webgl2","transport":"protocol","v":1,"ws":null})");
  EXPECT_EQ(r.header("access-control-allow-origin"), "qev-app://localhost");
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

TEST(FramesScheme, RefusalsAnswerAtOnceWithEmptyBodies) {
  FramesRuntime rt;
  // The first subscription of this hub, owned by a window other than the "main" that sends the
  // requests.
  const auto other = subscribe(rt, "other");
  struct Case {
    const char* name;
    std::string method;
    std::string uri;
    std::optional<std::string> origin;
    int status;
  };
  // Some rows also fix the order of the checks. The POST has no origin and still gets 405, so the
  // method comes before the origin. The bad query names subscription 1, which belongs to "other",
  // and gets 400 instead of 403, so the query is read before the owner is looked at.
  const Case cases[] = {
      {"post without origin", "POST", "qev-frames://localhost/hello", std::nullopt, 405},
      {"foreign origin", "GET", "qev-frames://localhost/hello", "https://example.org", 403},
      {"unknown path", "GET", "qev-frames://localhost/hello/", "qev-app://localhost", 404},
      {"bad query", "GET", "qev-frames://localhost/s/1/next?fmt=RGBA", "qev-app://localhost", 400},
      {"another window's subscription", "GET",
       "qev-frames://localhost/s/" + std::to_string(other) + "/next", "qev-app://localhost", 403},
      {"never issued", "GET", "qev-frames://localhost/s/999/next", "qev-app://localhost", 410},
  };
  for (const auto& c : cases) {
    auto r = rt.call("main", c.method, c.uri, c.origin).get();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;
    EXPECT_FALSE(r.header("X-Qev-State")) << c.name;
    EXPECT_EQ(r.header("vary"), "Origin") << c.name;
    // The allow-origin header may appear only for the page's own origin, while Vary is on every
    // refusal, since the answer depends on the origin either way.
    EXPECT_EQ(r.header("access-control-allow-origin").has_value(), c.origin == "qev-app://localhost")
        << c.name;
  }
}

TEST(FramesScheme, PendingIdleAndFrame) {
  FramesRuntime rt;
  const auto id = subscribe(rt, "main");
  const std::string next = "qev-frames://localhost/s/" + std::to_string(id) + "/next";

  // With wait=0 the answer comes without waiting; 204 with the state "pending" means no frame yet,
  // ask again.
  auto pending = rt.call("main", "GET", next + "?wait=0").get();
  EXPECT_EQ(pending.status, 204);
  EXPECT_EQ(pending.header("X-Qev-State"), "pending");
  EXPECT_EQ(pending.header("access-control-expose-headers"), "X-Qev-State");
  EXPECT_EQ(rt.call("main", "GET", next + "?wait=50").get().header("X-Qev-State"), "pending")
      << "never published";

  // A source that is not live turns the same empty answer from "pending" into "idle".
  rt.hub->set_live(kCam, false);
  auto idle = rt.call("main", "GET", next + "?wait=2000").get();
  EXPECT_EQ(idle.status, 204);
  EXPECT_EQ(idle.header("X-Qev-State"), "idle");
  rt.hub->set_live(kCam, true);

  // Published at 64 by 48 but asked for at 32 by 24: the body must have the subscription's size,
  // 32 * 24 * 4 = 3072 bytes of RGBA after the packet header.
  rt.hub->publish(kCam, testing::grey(64, 48));
  auto frame = rt.call("main", "GET", next + "?fmt=rgba").get();
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.header("content-type"), "application/octet-stream");
  EXPECT_FALSE(frame.header("X-Qev-State"));
  auto header = media::read_packet_header(frame.body);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->subscription, id);
  EXPECT_EQ(header->format, media::PacketFormat::Rgba);
  EXPECT_EQ(frame.body.size(), media::kPacketHeaderSize + 32 * 24 * 4);
}

TEST(FramesScheme, WaitingRequestsEndEarly) {
  FramesRuntime rt;
  const auto id = subscribe(rt, "main");
  const std::string next = "qev-frames://localhost/s/" + std::to_string(id) + "/next?wait=2000";
  // Both requests may wait two seconds. Finishing the pair in under 1.9 seconds shows that neither
  // ran to its limit.
  const auto start = std::chrono::steady_clock::now();
  auto published = rt.call("main", "GET", next);
  // Gives the request time to be waiting when the picture arrives, so that the wake-up is tested
  // and not just the first look.
  std::this_thread::sleep_for(20ms);
  rt.hub->publish(kCam, testing::grey(8, 8));
  EXPECT_EQ(published.get().status, 200);

  // The picture published above was already delivered, so this request waits instead of getting it
  // a second time.
  auto ended = rt.call("main", "GET", next);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(frame_unsubscribe(*rt.state, "main", id).ok());
  EXPECT_EQ(ended.get().status, 410);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST(FramesScheme, WaitingRequestsAreBounded) {
  FramesRuntime rt;
  const auto id = subscribe(rt, "main");
  const std::string next = "qev-frames://localhost/s/" + std::to_string(id) + "/next?wait=2000";
  std::vector<std::future<SchemeResponse>> waiting;
  // Takes every place for waiting requests; one more is refused with 429 and not queued.
  for (std::uint32_t i = 0; i < kMaxWaitingPulls; ++i)
    waiting.push_back(rt.call("main", "GET", next));
  auto refused = rt.call("main", "GET", next).get();
  EXPECT_EQ(refused.status, 429);
  // Ends the subscription under all the waiting requests at once, and each must still get its
  // answer.
  rt.hub->unsubscribe(id);
  for (auto& f : waiting) EXPECT_EQ(f.get().status, 410);
  // The places are given back.
  const auto again = subscribe(rt, "main");
  // A 204 here and not 429 shows that new requests are admitted again.
  EXPECT_EQ(
      rt.call("main", "GET", "qev-frames://localhost/s/" + std::to_string(again) + "/next?wait=0")
          .get()
          .status,
      204);
}

TEST(FramesScheme, HelloOffersTheSocketOnlyWhenAllowedAndSoftware) {
  FramesRuntime rt(FrameTransport::WebSocketAllowed);
  // Asks as the given window and parses the body; an answer that is not JSON throws and fails the
  // test.
  auto json = [&](std::string label, std::string_view uri) {
    auto r = rt.call(label, "GET", uri).get();
    return nlohmann::json::parse(r.body.begin(), r.body.end());
  };
  // Without sw=1 the socket is not offered, even though this runtime allows it.
  EXPECT_TRUE(json("main", "qev-frames://localhost/hello")["ws"].is_null());
  auto a = json("main", "qev-frames://localhost/hello?sw=1");
  auto b = json("main", "qev-frames://localhost/hello?sw=1");
  auto c = json("call", "qev-frames://localhost/hello?sw=1");
  ASSERT_TRUE(a["ws"].is_object());
  // Tokens belong to windows: asking again gives the same one, another window gets a different
  // one.
  EXPECT_EQ(a["ws"]["token"], b["ws"]["token"]);
  EXPECT_NE(a["ws"]["token"], c["ws"]["token"]);
  // The address stays the same too, so a second hello does not open a second listener.
  EXPECT_EQ(a["ws"]["url"], b["ws"]["url"]);
  EXPECT_TRUE(a["ws"]["url"].get<std::string>().starts_with("ws://127.0.0.1:"));
  // The socket is an extra offer; the stated transport does not change with it.
  EXPECT_EQ(a["transport"], "protocol");
}

}  // namespace
}  // namespace qev::app::frames
