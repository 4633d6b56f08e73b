// send_feedback through the dispatch against the loopback HTTPS test server.
#include <gtest/gtest.h>

#include "diag_fixture.hpp"
#include "qev/app/diagnostics/diagnostics.hpp"
#include "qev/http_test_server/server.hpp"
#include "qev/signal_server/test_pki.hpp"

namespace qev::app::diagnostics::testing {
namespace {

using http_test_server::HttpTestServer;
using http_test_server::Route;
using nlohmann::json;

// GoogleTest builds a new fixture for each test, so the keys, the server and its list of requests
// start afresh every time. The fixture does not know the application: a test builds its own
// DiagApp and calls use_server on it before the first send_feedback, otherwise the settings do not
// point at this server.
class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server =
        HttpTestServer::start(http_test_server::TlsIdentity{pki_.chain_pem(), pki_.leaf_key_pem});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reaches through an
    // empty server_.
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    server_->route("/v1/feedback", Route::text(204, ""));
  }
  // Points the settings at the server and trusts its root, with `limit` for the request.
  void use_server(DiagApp& app, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The root certificate is made for this run and no system store knows it, so it has to travel
    // with the transport for the server's chain to be accepted.
    app.app().managed().manage(
        std::make_shared<FeedbackTransport>(FeedbackTransport{limit, pki_.ca_pem}));
    // The setting holds only scheme, host and port; the path /v1/feedback is added by the sender,
    // as the first test sees in the request's target. The host must be one the certificate was
    // made for, and the port is known only once the server runs.
    app.state()->update([&](state::AppSnapshot& s) {
      s.settings.extra["feedback"] = {
          {"server", "https://localhost:" + std::to_string(server_->port())}};
    });
  }

  signal_server::TestPki pki_ = signal_server::make_test_pki({"localhost"}, {"127.0.0.1"});
  std::unique_ptr<HttpTestServer> server_;
};

// Compares whole bodies as text, so a field too many, a missing one or a changed order of keys
// fails as surely as a wrong value.
TEST_F(Feedback, TheServerSeesExactlyTheReport) {
  DiagApp app({{"TAVRO_HERMETIC", "1"}});  // not refused in an isolated process
  use_server(app);
  // A recent log file with the home folder in it.
  const std::string home = app.root().string() + "/home";
  ::setenv("HOME", home.c_str(), 1);
  // The stream is a temporary, closed at the end of this statement, so the log is completely on
  // disk before the command collects it.
  std::ofstream(app.logs() / "qev-3.jsonl") << "{\"at\":1}\nopened " << home << "/file\n";

  // Blank and null optional fields must vanish rather than be sent empty: the email " " and the
  // null system leave no key in the body below. The message is trimmed, "  Es knackt.\n" becoming
  // "Es knackt.".
  EXPECT_EQ(app.call("send_feedback", {{"kind", "bug"},
                                       {"message", "  Es knackt.\n"},
                                       {"email", " "},
                                       {"system", nullptr},
                                       {"includeLogs", true}}),
            "null");
  // Stops the test here unless exactly one request came, because the next line reads element 0.
  ASSERT_EQ(server_->requests().size(), 1u);
  const auto r = server_->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/feedback");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The log text follows a heading with its file name, and the home folder written into it above
  // comes out as "~".
  EXPECT_EQ(r.body, R"({"app":"qev","version":"0.19.2","kind":"bug","message":"Es knackt.",)"
                    R"("logs":"===== qev-3.jsonl =====\n{\"at\":1}\nopened ~/file\n"})");

  // The counterpart: an address with content is sent, trimmed from " a@b " to "a@b", a missing
  // "system" is accepted, and the log file that still exists stays out because includeLogs is
  // false.
  EXPECT_EQ(
      app.call("send_feedback",
               {{"kind", "idea"}, {"message", "m"}, {"email", " a@b "}, {"includeLogs", false}}),
      "null");
  EXPECT_EQ(server_->requests().back().body,
            R"({"app":"qev","version":"0.19.2","kind":"idea","message":"m","email":"a@b"})");
}

TEST_F(Feedback, RefusalsAndServerAnswers) {
  DiagApp app({}, /*with_log_folder=*/false);
  use_server(app);
  const json ok_args = {{"kind", "other"}, {"message", "x"}, {"includeLogs", false}};
  EXPECT_EQ(app.call("send_feedback", ok_args), "null");  // no log folder needed without logs

  struct Case {
    const char* name;
    json args;
    std::string want;
  };
  // All of these must fail before anything is sent. The first needs the application built without
  // a log folder; the same application has just sent a report without logs.
  const Case cases[] = {
      {"logs without a log folder",
       {{"kind", "bug"}, {"message", "x"}, {"includeLogs", true}},
       "error: Der Diagnoseordner ist nicht verfügbar."},
      {"kind in capitals",
       {{"kind", "Bug"}, {"message", "x"}, {"includeLogs", false}},
       "error: unknown feedback kind: Bug"},
      {"blank message",
       {{"kind", "bug"}, {"message", " \t "}, {"includeLogs", false}},
       "error: feedback message is empty"},
  };
  // Taken after the successful call above, so it is not zero; an unchanged count after the loop
  // shows that no refused case reached the server.
  const std::size_t before = server_->requests().size();
  for (const auto& c : cases) EXPECT_EQ(app.call("send_feedback", c.args), c.want) << c.name;
  EXPECT_EQ(server_->requests().size(), before);

  // Registers the same path again, so the next report meets a 500 instead of the 204. The error
  // names the status but not the body "no".
  server_->route("/v1/feedback", Route::text(500, "no"));
  EXPECT_EQ(app.call("send_feedback", ok_args), "error: feedback not sent: HTTP 500");
}

TEST_F(Feedback, AServerThatNeverAnswersEndsInTheTimeLimit) {
  DiagApp app;
  use_server(app,
             std::chrono::milliseconds(300));  // the 20 s limit, shortened through the transport
  Route silent;
  silent.stall_before_head = true;
  server_->route("/v1/feedback", silent);
  const std::string got =
      app.call("send_feedback", {{"kind", "bug"}, {"message", "x"}, {"includeLogs", false}});
  // Only the prefix and the words "timed out" are fixed, which leaves the rest of the message free
  // to change.
  EXPECT_TRUE(got.starts_with("error: feedback not sent: ")) << got;
  EXPECT_NE(got.find("timed out"), std::string::npos) << got;
}

TEST_F(Feedback, PlainHttpServersAreRefused) {
  DiagApp app;
  use_server(app);
  // Replaces the address that use_server stored. Host and port stay the same, so the scheme is the
  // only difference from a setting that works.
  app.state()->update([&](state::AppSnapshot& s) {
    s.settings.extra["feedback"] = {
        {"server", "http://localhost:" + std::to_string(server_->port())}};
  });
  const std::string got =
      app.call("send_feedback", {{"kind", "bug"}, {"message", "x"}, {"includeLogs", false}});
  EXPECT_TRUE(got.starts_with("error: feedback not sent: ")) << got;
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace qev::app::diagnostics::testing
