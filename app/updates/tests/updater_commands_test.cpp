// The updater's own commands against the loopback release: names, argument
// typing, resource ids, header handling, channel messages and the install
// hand-off to the recording helper.
#include <future>

#include "qev/app/updates/updater_commands.hpp"
#include "service_fixture.hpp"

namespace qev::app::updates {
namespace {

using namespace testing;
using nlohmann::json;

// SetUp starts the service and waits for its first check, so each test begins with one manifest
// request already counted.
class UpdaterCommands : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    start(options());
    ASSERT_TRUE(clock_->await_sleep(std::chrono::hours(24)));
  }

  // The answer of one call: {"ok": value} or {"err": text}; "not handled" when the name is not one
  // of the four.
  json call(const std::string& name, json args, const std::string& webview = "main") {
    commands::Call c;
    c.name = name;
    c.webview = webview;
    c.args = std::move(args);
    // Shared with the reply callback, so the promise still exists if an answer arrives after the
    // wait below has given up.
    auto answer = std::make_shared<std::promise<json>>();
    auto done = answer->get_future();
    c.reply = commands::Reply(name, [answer](commands::Answer a) {
      answer->set_value(a.ok() ? json{{"ok", json::parse(a.value().text)}}
                               : json{{"err", a.error()}});
    });
    if (!updater_invoke_handler(*app_, c, [this](const std::string& channel, std::string message) {
          // Messages may be sent from a thread other than the test's.
          std::lock_guard lock(sent_mutex_);
          sent_.emplace_back(channel, std::move(message));
        }))
      return "not handled";
    // A plain string has no "ok" member, so a timeout fails the callers' contains checks instead
    // of blocking them.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    return done.get();
  }

  std::mutex sent_mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST_F(UpdaterCommands, CheckDownloadInstallByResourceId) {
  // Names must match exactly: another case, an extra letter, the empty name and the service's own
  // install_update are all left to other handlers.
  for (const char* name : {"Check", "checks", "install_update", ""})
    EXPECT_EQ(call(name, json::object()), "not handled");

  const json info = call("check", json::object());
  ASSERT_TRUE(info.contains("ok")) << info;
  const json& u = info["ok"];
  EXPECT_EQ(u["currentVersion"], "1.0.0");
  EXPECT_EQ(u["version"], "2.0.0");
  EXPECT_EQ(u["body"], "Neu");
  // The served manifest carries no date.
  EXPECT_TRUE(u["date"].is_null());
  EXPECT_EQ(u["rawJson"]["version"], "2.0.0");
  const std::uint32_t rid = u["rid"];

  const json bytes = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(bytes.contains("ok")) << bytes;
  const std::uint32_t bytes_rid = bytes["ok"];
  // At least the start, one progress message and the finish; how many progress messages there are
  // depends on how the bytes arrive.
  ASSERT_GE(sent_.size(), 3u);
  EXPECT_EQ(sent_.front(), (std::pair<std::string, std::string>{
                               "__CHANNEL__:7", R"({"event":"Started","data":{"contentLength":)" +
                                                    std::to_string(deb_.size()) + "}}"}));
  EXPECT_EQ(sent_.back().second, R"({"event":"Finished"})");
  // Each progress message carries the length of its own chunk, not a running total, so the sum
  // must come to the 40024 bytes of the package however they were split.
  std::uint64_t progressed = 0;
  for (const auto& [channel, message] : sent_) {
    const json m = json::parse(message);
    if (m["event"] == "Progress") progressed += m["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(progressed, deb_.size());

  // Another web view's table holds neither resource.
  EXPECT_EQ(call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}, "other")["err"],
            "The resource id " + std::to_string(rid) + " is invalid.");
  // Both ids exist in this web view, but each names the wrong kind of resource. The lookup checks
  // the kind as well, and takes updateRid first.
  EXPECT_EQ(
      call("install", {{"updateRid", bytes_rid}, {"bytesRid", rid}})["err"],
      "The resource id " + std::to_string(bytes_rid) + " is invalid.");  // swapped: names updateRid
  EXPECT_TRUE(exits_.empty());

  // The exit is only recorded, so the call still gets its answer. Afterwards the update resource
  // stays valid: the repeated call below fails on bytesRid, which is looked up second.
  EXPECT_EQ(call("install",
                 {{"updateRid", rid}, {"bytesRid", bytes_rid}, {"restartAfterInstall", false}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(exits_, std::vector<int>{0});
  ASSERT_TRUE(await_file(dir_ / "rec/args"));
  // The service's own installation passes 1 here; the explicit false must arrive as 0.
  EXPECT_NE(read_file(dir_ / "rec/args").find("--restart\n0\n"), std::string::npos);
  // A successful installation gives the bytes up.
  EXPECT_EQ(call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}})["err"],
            "The resource id " + std::to_string(bytes_rid) + " is invalid.");
}

TEST_F(UpdaterCommands, ArgumentsAreTypedBeforeAnythingRuns) {
  // Each row spoils one argument, by type, range, shape or absence. The value 4294967296 is 2^32,
  // one more than a u32 can hold, so it is an integer of the right type and must be refused for
  // its value.
  const struct {
    const char* name;
    json args;
    const char* error;
  } refused[] = {
      {"download",
       {{"rid", "1"}, {"onEvent", "__CHANNEL__:1"}},
       "invalid args `rid` for command `download`: invalid type: string, expected u32"},
      {"download",
       {{"rid", 4294967296}, {"onEvent", "__CHANNEL__:1"}},
       "invalid args `rid` for command `download`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"download",
       {{"rid", 1u}},
       "invalid args `onEvent` for command `download`: command download missing required key "
       "onEvent"},
      {"check",
       {{"timeout", -1}},
       "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
      {"check",
       {{"headers", {{"a", "b", "c"}}}},
       "invalid args `headers` for command `check`: invalid type: expected a tuple of size 2 of "
       "strings"},
      {"install",
       {{"bytesRid", 1u}},
       "invalid args `updateRid` for command `install`: command install missing required key "
       "updateRid"},
      {"install",
       {{"updateRid", 1u}, {"bytesRid", 2u}, {"restartAfterInstall", "yes"}},
       "invalid args `restartAfterInstall` for command `install`: invalid type: string, expected a "
       "boolean"},
  };
  for (const auto& r : refused) EXPECT_EQ(call(r.name, r.args)["err"], r.error) << r.args;
  // A null flag counts as left out, so the call gets as far as the resource lookup and fails there
  // on the first id, 5 and not 6.
  EXPECT_EQ(call("install",
                 {{"updateRid", 5u}, {"bytesRid", 6u}, {"restartAfterInstall", nullptr}})["err"],
            "The resource id 5 is invalid.");
  // The refused check rows must not have sent a request of their own.
  EXPECT_EQ(server_->requests().size(), 1u);  // only the daily check's
}

TEST_F(UpdaterCommands, HeadersOfCheckReplaceAndOfDownloadAddUp) {
  // Written with json::array because a braced list of pairs that start with a string would become
  // an object. The two names differ only in case and so mean the same HTTP header.
  const json pairs = json::array({json::array({"X-Test", "a"}), json::array({"x-test", "b"})});
  const json info = call("check", {{"headers", pairs}});
  ASSERT_TRUE(info.contains("ok")) << info;
  auto last_request = [&](const std::string& path) {
    http_test_server::RequestRecord found;
    // Runs to the end so that the latest match wins; the daily check asked for the same path
    // earlier, without these headers.
    for (const auto& r : server_->requests())
      if (r.target == path) found = r;
    return found;
  };
  std::vector<std::string> values;
  for (const auto& [name, value] : last_request("/linux-x86_64/latest.json").headers)
    if (name == "X-Test" || name == "x-test") values.push_back(value);
  // The second pair replaced the first in the check, whereas the download below sends both values
  // in their order.
  EXPECT_EQ(values, std::vector<std::string>{"b"});

  ASSERT_TRUE(call("download",
                   {{"rid", info["ok"]["rid"]}, {"onEvent", "__CHANNEL__:1"}, {"headers", pairs}})
                  .contains("ok"));
  values.clear();
  for (const auto& [name, value] : last_request("/pkg.deb").headers)
    if (name == "X-Test" || name == "x-test") values.push_back(value);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));

  // A space is not allowed in a header name, nor a line break in a value; each has its own text.
  EXPECT_EQ(call("check", {{"headers", json::array({json::array({"Bad Name", "v"})})}})["err"],
            "invalid HTTP header name");
  EXPECT_EQ(call("check", {{"headers", json::array({json::array({"X", "a\nb"})})}})["err"],
            "failed to parse header value");
  // Only some error text is required for a proxy that is not a usable address; the wording is left
  // open.
  EXPECT_FALSE(call("check", {{"proxy", "localhost"}})["err"].get<std::string>().empty());

  // No newer release is a successful answer with a null value, not an error.
  server_->route("/linux-x86_64/latest.json", http_test_server::Route::text(204, ""));
  EXPECT_EQ(call("check", json::object()), json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace qev::app::updates
