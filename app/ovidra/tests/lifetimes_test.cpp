// Window ownership of Ovidra captures: consent and its tokens, the window
// checks, and the request ids of one lifetime.
#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "qev/app/ovidra/lifetimes.hpp"
#include "qev/app/surface/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

namespace qev::app::ovidra {
namespace {

// The constructor body runs once every member is initialised, so registry already exists when
// manage receives it although it is declared last. runtime and env stand before app because app is
// built from them.
struct Windows {
  Windows() { app.managed().manage(registry); }
  surface::Runtime runtime{1};
  surface::testing::MapEnv env;
  surface::App app{runtime, env};
  std::shared_ptr<OvidraWindowLifetimes> registry = std::make_shared<OvidraWindowLifetimes>();
};

TEST(OvidraWindows, ConsentGivesOneTokenPerLifetime) {
  Windows w;
  const std::string panel = ovidra_consent(w.app, "panel").value();
  // Asking again inside one lifetime hands back the same token, so a page may repeat its consent
  // without losing what it holds.
  EXPECT_EQ(ovidra_consent(w.app, "panel").value(), panel);
  const std::string settings = ovidra_consent(w.app, "settings").value();
  EXPECT_NE(settings, panel);
  EXPECT_TRUE(parse_canonical_uuid(panel));
  // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash). It
  // carries the UUID version, and 4 means random.
  EXPECT_EQ(panel[14], '4');
  EXPECT_EQ(ovidra_consent(w.app, "knock").error(), "Dieses Fenster darf Ovidra nicht verwenden.");

  const auto owner = ovidra_window_check(w.app, "panel", panel).value();
  EXPECT_EQ(owner.label, "panel");
  // The panel's token from the settings window.
  EXPECT_EQ(ovidra_window_check(w.app, "settings", panel).error(),
            "Die Ovidra-Fensterfreigabe ist abgelaufen.");
  // The panel hides and shows again: a new lifetime with a new token.
  EXPECT_EQ(w.registry->revoke("panel"), owner);
  // With the lifetime revoked the panel has no consent at all, so the answer asks for consent. The
  // same old token is answered as expired once a new lifetime exists.
  EXPECT_EQ(ovidra_window_check(w.app, "panel", panel).error(),
            "Bitte bestätige zuerst die Ovidra-Aufnahme.");
  const std::string again = ovidra_consent(w.app, "panel").value();
  EXPECT_NE(again, panel);
  EXPECT_EQ(ovidra_window_check(w.app, "panel", panel).error(),
            "Die Ovidra-Fensterfreigabe ist abgelaufen.");
  const auto next = ovidra_window_check(w.app, "panel", again).value();
  EXPECT_GT(next.generation, owner.generation);
  // The token is the current one but the owner comes from the first lifetime. A lease holds only
  // if both match, so work begun before the panel was hidden can't go on under the new consent.
  EXPECT_EQ(ovidra_window_lease_valid(w.app, "panel", again, owner).error(),
            "Die Ovidra-Fensterfreigabe ist abgelaufen.");
  EXPECT_TRUE(ovidra_window_lease_valid(w.app, "panel", again, next));
  EXPECT_FALSE(w.registry->is_current(owner));
  EXPECT_TRUE(w.registry->is_current(next));
}

TEST(OvidraWindows, MalformedTokensAndWindows) {
  Windows w;
  const std::string token = ovidra_consent(w.app, "panel").value();
  std::string upper = token;
  // std::toupper is undefined for a negative char value, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : token)
    if (c != '-') bare += c;
  // Most of these still spell the panel's own UUID, in upper case, without dashes, in braces, as a
  // URN or with a trailing space. They are refused for their form, before being compared with the
  // stored token.
  for (const std::string& bad : {upper, bare, "{" + token + "}", "urn:uuid:" + token, std::string(),
                                 token + " ", std::string("not-a-token")})
    EXPECT_EQ(ovidra_window_check(w.app, "panel", bad).error(),
              "Die Ovidra-Fensterfreigabe ist ungültig.")
        << bad;
  // The token is well formed and current here; the label alone decides.
  EXPECT_EQ(ovidra_window_check(w.app, "pill", token).error(),
            "Dieses Fenster darf Ovidra nicht verwenden.");
  EXPECT_EQ(ovidra_window_check(w.app, "settings", token).error(),
            "Bitte bestätige zuerst die Ovidra-Aufnahme.");
  surface::Runtime runtime{1};
  surface::testing::MapEnv env;
  // This app never had a registry managed, so consent must answer with a text instead of relying
  // on one being there.
  surface::App bare_app{runtime, env};
  EXPECT_EQ(ovidra_consent(bare_app, "panel").error(),
            "Die Ovidra-Fensterverwaltung ist noch nicht bereit.");
}

TEST(OvidraWindows, RequestIdsOfOneLifetime) {
  RequestTable table;
  std::vector<proto::Uuid> ids;
  // Fills the table to exactly kRequestLimit entries, so the next new id is the first one too
  // many.
  for (std::size_t i = 0; i < kRequestLimit; ++i) {
    ids.push_back(proto::Uuid::random_v4());
    ASSERT_TRUE(OvidraWindowLifetimes::register_request(table, ids.back())) << i;
  }
  const auto extra = proto::Uuid::random_v4();
  EXPECT_EQ(OvidraWindowLifetimes::register_request(table, extra).error(),
            "Zu viele Ovidra-Aufnahmen für dieses Fenster.");
  // Cancelling an unknown id has to store it as stopped, which needs a free entry just as a start
  // does.
  EXPECT_EQ(OvidraWindowLifetimes::request_for_cancel(table, extra).error(),
            "Zu viele Ovidra-Aufnahmen für dieses Fenster.");
  // A known id is still answered by a cancel and still refused to a start.
  auto known = OvidraWindowLifetimes::request_for_cancel(table, ids[3]);
  ASSERT_TRUE(known);
  // The cancel gets the very request the table holds, not a copy, so stopping it reaches whoever
  // shares it. Looking it up does not stop it yet.
  EXPECT_EQ(known.value(), table.at(ids[3]));
  EXPECT_FALSE(known.value()->stopped());
  // The table is still full, yet the used id is named as the reason: that check comes ahead of the
  // limit.
  EXPECT_EQ(OvidraWindowLifetimes::register_request(table, ids[3]).error(),
            "Diese Ovidra-Anfrage-ID wurde bereits verwendet.");
  EXPECT_EQ(table.size(), kRequestLimit);

  // A cancel before the start leaves a stopped id behind.
  RequestTable fresh;
  const auto id = proto::Uuid::random_v4();
  auto cancelled = OvidraWindowLifetimes::request_for_cancel(fresh, id);
  ASSERT_TRUE(cancelled);
  // The unknown id is entered already stopped. A start that arrives late then finds it used and
  // can't run a capture the page has given up.
  EXPECT_TRUE(cancelled.value()->stopped());
  EXPECT_EQ(OvidraWindowLifetimes::register_request(fresh, id).error(),
            "Diese Ovidra-Anfrage-ID wurde bereits verwendet.");
}

TEST(OvidraWindows, AStoppedRequestWakesItsWaiters) {
  surface::Runtime runtime{1};
  auto request = std::make_shared<OvidraCaptureRequest>();
  // Written on the runtime's thread and read here, hence atomic. The coroutine holds it by
  // reference, so it must outlive the wait.
  std::atomic<bool> woke{false};
  boost::asio::co_spawn(
      runtime.executor(),
      [request, &woke]() -> boost::asio::awaitable<void> {
        co_await request->wait_stopped();
        woke = true;
      },
      boost::asio::detached);
  EXPECT_FALSE(woke);
  request->stop();
  // A second stop must do no harm, since several paths may end the same request.
  request->stop();
  // Waits for about one second at most (500 times 2 ms).
  for (int i = 0; i < 500 && !woke; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(woke);
  EXPECT_TRUE(request->stopped());
}

TEST(OvidraWindows, CanonicalIds) {
  // The accepted form is lower case with dashes. Each string after it breaks one rule: upper case,
  // no dashes, a last group of 11 digits instead of 12, and a g, which is no hex digit.
  EXPECT_TRUE(parse_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(parse_canonical_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(parse_canonical_uuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(parse_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(parse_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950g"));
}

}  // namespace
}  // namespace qev::app::ovidra
