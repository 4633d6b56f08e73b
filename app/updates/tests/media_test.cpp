// The release media against a loopback HTTPS server: names, the cache and
// its pruning, the size limit and the texts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "deb_fixture.hpp"
#include "network_fixture.hpp"
#include "qev/app/updates/media.hpp"

namespace qev::app::updates {
namespace {

namespace fs = std::filesystem;
using http_test_server::Framing;
using http_test_server::Route;
using updater::testing::fresh_dir;
using updater::testing::read_file;

class MediaTest : public updater::testing::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    root_ = fresh_dir("whats-new") / "whatsnew";
    settings_.base_url = server_->url("/whatsnew/");
    settings_.extra_trust_pem = pki_.ca_pem;
  }
  tavro::support::Result<std::string, std::string> get(std::string_view version,
                                                       std::string_view file) {
    return whats_new_media(root_, "qev", version, file, settings_);
  }
  fs::path root_;
  MediaSettings settings_;
};

TEST_F(MediaTest, FetchedOnceThenAnsweredFromTheCacheAndOtherVersionsPruned) {
  server_->route("/whatsnew/qev/0.19.2/intro.webm", Route::text(200, "webm-bytes"));
  server_->route("/whatsnew/qev/0.20.0/Hero.PNG", Route::text(200, "png-bytes"));
  EXPECT_EQ(get("0.19.2", "intro.webm").value(), "webm-bytes");
  EXPECT_EQ(read_file(root_ / "qev/0.19.2/intro.webm"), "webm-bytes");
  server_->stop();
  EXPECT_EQ(get("0.19.2", "intro.webm").value(), "webm-bytes");  // no network needed
  EXPECT_EQ(server_->requests_to("/whatsnew/qev/0.19.2/intro.webm"), 1u);

  SetUp();
  server_->route("/whatsnew/qev/0.20.0/Hero.PNG", Route::text(200, "png-bytes"));
  fs::create_directories(root_ / "qev/0.19.2");
  std::ofstream(root_ / "qev/stray-file") << "x";
  EXPECT_EQ(get("0.20.0", "Hero.PNG").value(), "png-bytes");
  EXPECT_FALSE(fs::exists(root_ / "qev/0.19.2"));
  EXPECT_TRUE(fs::exists(root_ / "qev/stray-file"));
  EXPECT_TRUE(fs::exists(root_ / "qev/0.20.0/Hero.PNG"));
}

TEST_F(MediaTest, TwoFormatsOfOneClipFetchedAtOnceKeepTheirOwnBytes) {
  Route webm = Route::text(200, std::string(300000, 'w'));
  webm.chunk_size = 1000;
  webm.framing = Framing::Chunked;
  Route mp4 = Route::text(200, std::string(300000, 'm'));
  mp4.chunk_size = 1000;
  mp4.framing = Framing::Chunked;
  server_->route("/whatsnew/qev/1.0.0/intro.webm", webm);
  server_->route("/whatsnew/qev/1.0.0/intro.mp4", mp4);
  std::thread other(
      [&] { EXPECT_EQ(get("1.0.0", "intro.mp4").value(), std::string(300000, 'm')); });
  EXPECT_EQ(get("1.0.0", "intro.webm").value(), std::string(300000, 'w'));
  other.join();
  EXPECT_EQ(read_file(root_ / "qev/1.0.0/intro.webm"), std::string(300000, 'w'));
  EXPECT_EQ(read_file(root_ / "qev/1.0.0/intro.mp4"), std::string(300000, 'm'));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "qev/1.0.0")) ++files;
  EXPECT_EQ(files, 2u);  // no staging file left behind
}

TEST_F(MediaTest, SizeLimitAndFailuresLeaveTheCacheAsItWas) {
  Route exact;
  exact.generated_bytes = kMaxMediaBytes;
  server_->route("/whatsnew/qev/1.0.0/exact.mp4", exact);
  Route announced;
  announced.generated_bytes = kMaxMediaBytes + 1;
  server_->route("/whatsnew/qev/1.0.0/announced.mp4", announced);
  Route unannounced = announced;
  unannounced.framing = Framing::Chunked;
  unannounced.chunk_size = 65536;
  server_->route("/whatsnew/qev/1.0.0/unannounced.mp4", unannounced);
  server_->route("/whatsnew/qev/1.0.0/missing.png", Route::text(404, "no"));

  EXPECT_EQ(get("1.0.0", "exact.mp4").value().size(), kMaxMediaBytes);
  EXPECT_EQ(fs::file_size(root_ / "qev/1.0.0/exact.mp4"), kMaxMediaBytes);
  const struct {
    const char* file;
    const char* error;
  } refused[] = {{"announced.mp4", "media file too large"},
                 {"unannounced.mp4", "media file too large"},
                 {"missing.png", "media request answered 404"},
                 {"notes.txt", "invalid media name qev/1.0.0/notes.txt"}};
  for (const auto& r : refused) {
    EXPECT_EQ(get("1.0.0", r.file).error(), r.error) << r.file;
    EXPECT_FALSE(fs::exists(root_ / "qev/1.0.0" / r.file)) << r.file;
  }
  EXPECT_EQ(get("1..0", "a.png").error(), "invalid media name qev/1..0/a.png");

  server_->stop();
  EXPECT_TRUE(get("1.0.0", "other.png").error().starts_with("media request failed: "));
}

TEST_F(MediaTest, ACachedFileIsReadLikeADownloadOrFetchedAgain) {
  // A FIFO, a link to an endless device and a file over the download's limit
  // are no cache hits: each is fetched again and replaced by the server's file.
  fs::create_directories(root_ / "qev/1.0.0");
  ASSERT_EQ(::mkfifo((root_ / "qev/1.0.0/fifo.webm").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "qev/1.0.0/zero.webm");
  {
    std::ofstream big(root_ / "qev/1.0.0/big.webm", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxMediaBytes));
    big.put('x');  // one byte over the limit, sparse
  }
  for (const char* name : {"fifo.webm", "zero.webm", "big.webm"}) {
    server_->route(std::string("/whatsnew/qev/1.0.0/") + name, Route::text(200, "fresh"));
    auto got = get("1.0.0", name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error();
    EXPECT_EQ(*got, "fresh") << name;
    EXPECT_EQ(read_file(root_ / "qev/1.0.0" / name), "fresh") << name;
  }
}

TEST_F(MediaTest, ACacheThatCannotBeWrittenStillAnswers) {
  server_->route("/whatsnew/qev/1.0.0/a.gif", Route::text(200, "gif"));
  fs::create_directories(root_.parent_path());
  std::ofstream(root_) << "a file where the cache folder should be";
  EXPECT_EQ(get("1.0.0", "a.gif").value(), "gif");
  EXPECT_EQ(get("1.0.0", "a.gif").value(), "gif");
  EXPECT_EQ(server_->requests_to("/whatsnew/qev/1.0.0/a.gif"), 2u);
}

// Answered inside the dispatch call, before it returns: no task is spawned,
// the arguments are not read, and only the settings window may ask.
TEST(WhatsNewFromNative, AnsweredFalseInlineToTheSettingsWindowOnly) {
  int spawned = 0;
  commands::Dispatch dispatch([&](std::function<void()>) { ++spawned; });
  bind_whats_new_from_native(dispatch);
  const struct {
    const char* window;
    nlohmann::json args;
    std::string answer;
  } cases[] = {
      {"settings", nlohmann::json::object(), "false"},
      {"settings", {{"version", "9.9.9"}, {"show", true}}, "false"},
      {"panel", nlohmann::json::object(),
       "error: Command whats_new_from_native not allowed by ACL"},
      {"pill", nlohmann::json::object(), "error: Command whats_new_from_native not allowed by ACL"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> answer;
    commands::Call call;
    call.name = "whats_new_from_native";
    call.window = c.window;
    call.args = c.args;
    call.reply = commands::Reply(call.name, [&](commands::Answer a) {
      answer = a ? a.value().text : "error: " + a.error();
    });
    dispatch.handle(std::move(call));
    EXPECT_EQ(answer, c.answer) << c.window << " " << c.args.dump();
  }
  EXPECT_EQ(spawned, 0);
}

}  // namespace
}  // namespace qev::app::updates
