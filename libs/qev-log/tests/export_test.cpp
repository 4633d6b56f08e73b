// The diagnostics file built from real log files in a temporary folder.
#include "qev/log/export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qev/log/diag.hpp"
#include "qev/log/files.hpp"

namespace fs = std::filesystem;
using namespace qev::log;
using nlohmann::json;

namespace export_test {

constexpr std::int64_t kNow = 1'760'000'000;  // a fixed clock: slots follow it, not the real day
// The same instant as kNow in the type that export_bundle takes. The readers and history_entry
// take plain seconds, so both must change together.
const auto kNowPoint = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names the day file an instant belongs to: whole days since the epoch, modulo 7. For kNow that is
// day 20370, slot 0, and kNow lies 32,000 seconds into that day. So kNow - 80000 falls on day
// 20369, slot 6, and kNow - 604800 comes back to slot 0.
std::string slot_of(std::int64_t at) {
  return std::to_string((at / 86400) % 7);
}

// Builds a log record in its parsed form. The entries of extra are merged last, so they add to the
// four standard fields or replace one of them.
json diag_line(std::int64_t at, std::string_view area, std::string_view event,
               std::string_view state, json extra = json::object()) {
  json fields = {{"area", area}, {"event", event}, {"state", state}, {"message", "<redacted>"}};
  fields.update(extra);
  // A JSON parser stores a non-negative whole number as unsigned. The cast gives the same type to
  // records that are handed to history_entry without passing through text.
  return {{"at", static_cast<std::uint64_t>(at)},
          {"fields", fields},
          {"level", "INFO"},
          {"line", 1},
          {"target", "qev_diagnostics"}};
}

// A panic record with all three texts the export copies. Here the time stays signed, which makes
// no difference because the tests dump each of these records to text before it is read.
json panic_line(std::int64_t at, std::string_view thread) {
  return {{"at", at},
          {"fields",
           {{"backtrace", "   0: main\n"}, {"location", "src/a.cpp:10:5"}, {"thread", thread}}},
          {"level", "ERROR"},
          {"line", nullptr},
          {"target", "qev_panic"}};
}

json summary() {
  return {{"appVersion", "0.19.2"}, {"schemaVersion", 1}, {"nativeCompiled", true}};
}
json pill() {
  return {{"frontend", "unavailable"}, {"policy", "full"}, {"stage", "noWindow"}};
}

// Gives each test a folder of its own and reads the logs back with the clock fixed at kNow.
// Process id and test name are both part of the folder name, so tests running side by side do not
// touch each other's files.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("qev-export-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder with the same name. Since append adds to
    // existing files, old lines would otherwise be counted.
    fs::remove_all(dir_);
    fs::create_directories(logs());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path logs() const { return dir_ / "logs"; }

  // Appends raw lines to the history (or plain) file of the day of `at`.
  void append(std::int64_t at, bool history, const std::string& line) {
    const auto name = (history ? "qev-history-" : "qev-") + slot_of(at) + ".jsonl";
    // The stream is a temporary that closes at the end of the statement, so the line is on disk
    // before the next read.
    std::ofstream(logs() / name, std::ios::app | std::ios::binary) << line << "\n";
  }
  json history() { return read_history(logs(), kNow); }
  json panics() { return read_panics(logs(), kNow); }

  fs::path dir_;
};

// Hands single records to history_entry, without files. An accepted record comes back flat, with
// the type fields renamed (local_type to localType) and the message left out. A bad type on a
// candidate pair drops the whole record, while an attempt of 12 loses only that field.
TEST_F(Export, HistorySelectsTheAllowTableAndCopiesTheFieldsItNames) {
  struct Case {
    const char* name;
    json line;
    json want;  // null: left out
  };
  // Well inside the day, so that in the cases using t the age cannot be the reason for a refusal.
  const std::int64_t t = kNow - 100;
  const Case cases[] = {
      {"ice connection",
       diag_line(t, "ice", "connection", "checking"),
       {{"area", "ice"}, {"at", t}, {"event", "connection"}, {"state", "checking"}}},
      {"state outside the row", diag_line(t, "ice", "gathering", "failed"), nullptr},
      {"share is never exported", diag_line(t, "share", "step", "listed"), nullptr},
      {"camera is never exported", diag_line(t, "camera", "gate", "active"), nullptr},
      {"audio output",
       diag_line(t, "audio", "output", "unavailable"),
       {{"area", "audio"}, {"at", t}, {"event", "output"}, {"state", "unavailable"}}},
      {"pair with both types",
       diag_line(t, "ice", "selected_pair", "relay",
                 {{"local_type", "host"}, {"remote_type", "relay"}}),
       {{"area", "ice"},
        {"at", t},
        {"event", "selected_pair"},
        {"localType", "host"},
        {"remoteType", "relay"},
        {"state", "relay"}}},
      {"pair with a redacted type",
       diag_line(t, "ice", "selected_pair", "direct",
                 {{"local_type", "<redacted>"}, {"remote_type", "host"}}),
       nullptr},
      {"remote candidate holding an address",
       diag_line(t, "ice", "candidate_remote", "received", {{"remote_type", "192.0.2.7"}}),
       nullptr},
      {"local candidate",
       diag_line(t, "ice", "candidate_local", "gathered",
                 {{"local_type", "srflx"}, {"remote_type", "host"}}),
       {{"area", "ice"},
        {"at", t},
        {"event", "candidate_local"},
        {"localType", "srflx"},
        {"state", "gathered"}}},
      {"signaling attempt 3",
       diag_line(t, "signaling", "connection", "reconnecting", {{"attempt", 3u}}),
       {{"area", "signaling"},
        {"at", t},
        {"attempt", 3},
        {"event", "connection"},
        {"state", "reconnecting"}}},
      {"signaling attempt 12 dropped",
       diag_line(t, "signaling", "connection", "reconnecting", {{"attempt", 12u}}),
       {{"area", "signaling"}, {"at", t}, {"event", "connection"}, {"state", "reconnecting"}}},
      {"attempt outside signaling",
       diag_line(t, "ice", "connection", "new", {{"attempt", 3u}}),
       {{"area", "ice"}, {"at", t}, {"event", "connection"}, {"state", "new"}}},
      {"exactly a day old",
       diag_line(kNow - 86400, "ice", "connection", "new"),
       {{"area", "ice"}, {"at", kNow - 86400}, {"event", "connection"}, {"state", "new"}}},
      {"a day and a second old", diag_line(kNow - 86401, "ice", "connection", "new"), nullptr},
      {"from the future", diag_line(kNow + 1, "ice", "connection", "new"), nullptr},
      {"at with an exponent",
       json::parse(R"({"at":1.7e9,"fields":{"area":"ice","event":"connection",)"
                   R"("state":"new"},"target":"qev_diagnostics"})"),
       nullptr},
      {"another target",
       [&] {
         auto l = diag_line(t, "ice", "connection", "new");
         // Everything else in this record would be accepted, so only the target can keep it out.
         l["target"] = "qev_engine::peers";
         return l;
       }(),
       nullptr},
      {"state written in capitals", diag_line(t, "ice", "connection", "Failed"), nullptr},
  };
  for (const auto& c : cases) {
    // The bounds are the oldest and newest accepted second, both inclusive. An age of 86,400
    // seconds passes; 86,401 seconds, or one second after kNow, does not.
    auto got = history_entry(c.line, kNow - 86400, kNow);
    if (c.want.is_null())
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->dump();
    else
      EXPECT_EQ(got.value_or(json()), c.want) << c.name;
  }
}

TEST_F(Export, HistoryKeepsTheNewest128OldestFirstFromBothFilesOfEverySlot) {
  // 200 accepted events over the last day, split between the plain and the history files.
  for (int i = 0; i < 200; ++i) {
    // Runs from kNow - 86000 to kNow - 6400, so no event is too old. Midnight lies 32,000 seconds
    // before kNow: the first 135 events go to slot 6 and the other 65 to slot 0. With even and odd
    // numbers split, four files take part.
    const std::int64_t at = kNow - 86000 + i * 400;
    append(at, i % 2 == 0, diag_line(at, "ice", "connection", "connected").dump());
  }
  const json h = history();
  ASSERT_EQ(h.size(), 128u);
  // 200 events less the 128 kept leaves out numbers 0 to 71, so the oldest one kept is number 72,
  // at kNow - 57200.
  EXPECT_EQ(h.front()["at"], kNow - 86000 + 72 * 400);
  EXPECT_EQ(h.back()["at"], kNow - 86000 + 199 * 400);
  // Strictly rising times show that the files were merged by time and not simply joined one after
  // the other, since neighbouring events lie in different files.
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_LT(h[i - 1]["at"], h[i]["at"]);
}

TEST_F(Export, UnusableFilesAndLinesContributeNothing) {
  const std::int64_t t = kNow - 10;
  // This record is written three times below. Only the copy followed by spaces may count: one
  // shares its file with the invalid bytes, and one has an extra character after the object.
  const std::string good = diag_line(t, "ice", "gathering", "new").dump();
  // The plain file of today: one line of bytes that are not UTF-8 spoils the whole file.
  append(t, false, good);
  append(t, false, "\"\xff\xfe\"");
  // The history of today: a malformed line and a line nested too deep are skipped, the rest read.
  append(t, true, "{not json");
  append(t, true, std::string(200, '[') + std::string(200, ']'));
  append(t, true, good + "  ");
  append(t, true, good + " x");
  // Yesterday's history: one byte too large.
  const std::int64_t y = kNow - 80000;
  // With this clock the slots are 6 and 0, so the block runs. The check matters if kNow moves: in
  // a shared slot the write below, which does not append, would replace today's history.
  if (slot_of(y) != slot_of(t)) {
    std::string big = diag_line(y, "ice", "gathering", "complete").dump() + "\n";
    // The padding is spaces after a complete, valid line, so the size is the only thing that can
    // keep this event out. Its state, complete, would give it away in the result.
    big.resize(kLogFileLimit + 1, ' ');
    std::ofstream(logs() / ("qev-history-" + slot_of(y) + ".jsonl"), std::ios::binary) << big;
  }
  const json h = history();
  ASSERT_EQ(h.size(), 1u) << h.dump();
  EXPECT_EQ(h[0]["state"], "new");
}

// The linked file holds an event that would be accepted from a regular file, so an empty result
// can only come from refusing the link.
TEST_F(Export, LinkedLogFilesAreNotFollowed) {
  const std::int64_t t = kNow - 10;
  const fs::path elsewhere = dir_ / "elsewhere.jsonl";
  std::ofstream(elsewhere) << diag_line(t, "ice", "gathering", "new").dump() << "\n";
  fs::create_symlink(elsewhere, logs() / ("qev-history-" + slot_of(t) + ".jsonl"));
  EXPECT_EQ(history(), json::array());
}

TEST_F(Export, PanicsOfTheWeekNewestFourWithTheirFieldsCheckedAgain) {
  // One day past the week. It goes to slot 6, a file the reader also opens for yesterday, so the
  // record's own time has to rule it out.
  append(kNow - 8 * 86400, false, panic_line(kNow - 8 * 86400, "old").dump());
  for (int i = 0; i < 6; ++i) {
    // Six panics an hour apart, starting six days back. With the one below, seven records are
    // within the week, and the newest four are workers 3, 4 and 5 and the one with the bad name.
    const std::int64_t at = kNow - 6 * 86400 + i * 3600;
    append(at, false, panic_line(at, fmt::format("worker {}", i)).dump());
  }
  append(kNow - 5, false, panic_line(kNow - 5, "bad\nname").dump());
  // A panic record in the history file is not one.
  append(kNow - 4, true, panic_line(kNow - 4, "history").dump());
  const json p = panics();
  ASSERT_EQ(p.size(), 4u) << p.dump();
  EXPECT_EQ(p[0]["thread"], "worker 3");
  EXPECT_EQ(p[2]["thread"], "worker 5");
  // A line feed in the thread name costs the name, not the record: time, location and backtrace
  // are still exported. The backtrace may contain line feeds.
  EXPECT_EQ(p[3]["thread"], "<redacted>");
  // The panic in the history file is one second newer. Had it counted, it would stand here and
  // worker 3 would have been pushed out.
  EXPECT_EQ(p[3]["at"], kNow - 5);
  EXPECT_EQ(p[3]["location"], "src/a.cpp:10:5");
  EXPECT_EQ(p[3]["backtrace"], "   0: main\n");

  // Exactly seven days old still counts; missing fields read as empty texts.
  fs::remove_all(logs());
  fs::create_directories(logs());
  // This record has no fields object at all. An empty backtrace is accepted as it is, but an empty
  // location or thread fails its check and comes out as redacted.
  append(kNow - 604800, false,
         R"({"at":)" + std::to_string(kNow - 604800) + R"(,"target":"qev_panic"})");
  const json edge = panics();
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0], json({{"at", kNow - 604800},
                           {"backtrace", ""},
                           {"location", "<redacted>"},
                           {"thread", "<redacted>"}}));
}

// Compares the document byte for byte. The summary's keys stand at the top level, sorted in among
// history, panics and pill. The indent is two spaces and no line feed follows the last brace.
TEST_F(Export, TheFileIsPrettyWithSortedKeysAndNeverOverwritten) {
  append(kNow - 1, true, diag_line(kNow - 1, "pill", "window", "ready").dump());
  const fs::path out = dir_ / "qev-diagnostics.json";
  ASSERT_TRUE(diag::export_bundle(out, summary(), pill(), logs(), kNowPoint));
  const std::string written = slurp(out);
  EXPECT_EQ(written,
            "{\n"
            "  \"appVersion\": \"0.19.2\",\n"
            "  \"history\": [\n"
            "    {\n"
            "      \"area\": \"pill\",\n"
            "      \"at\": " +
                std::to_string(kNow - 1) +
                ",\n"
                "      \"event\": \"window\",\n"
                "      \"state\": \"ready\"\n"
                "    }\n"
                "  ],\n"
                "  \"nativeCompiled\": true,\n"
                "  \"panics\": [],\n"
                "  \"pill\": {\n"
                "    \"frontend\": \"unavailable\",\n"
                "    \"policy\": \"full\",\n"
                "    \"stage\": \"noWindow\"\n"
                "  },\n"
                "  \"schemaVersion\": 1\n"
                "}");
  // Readable by this user only, like the logs it is made of, whatever the umask.
  const mode_t old_mask = ::umask(0);
  // With the mask at 0 the file gets exactly the mode it is created with, so 0600 below cannot be
  // the work of a stricter mask.
  const fs::path open_mask = dir_ / "with-open-umask.json";
  ASSERT_TRUE(diag::export_bundle(open_mask, summary(), pill(), logs(), kNowPoint));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(open_mask.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second export to the same path must fail and leave the first file's bytes as they were.
  auto again = diag::export_bundle(out, summary(), pill(), logs(), kNowPoint);
  ASSERT_FALSE(again);
  EXPECT_EQ(text(again.error()), "Die Datei existiert bereits oder kann nicht erstellt werden.");
  EXPECT_EQ(slurp(out), written);
}

TEST_F(Export, RefusalsLeaveNoFile) {
  struct Case {
    const char* name;
    fs::path path;
    json summary;
    std::string want;
  };
  const fs::path target = dir_ / "out.json";
  json huge = summary();
  // The version text alone takes up the whole limit, so the quotes, keys and other values push the
  // document over it.
  huge["appVersion"] = std::string(kExportDocumentLimit, 'x');
  // Each case breaks one condition and keeps the others valid, so the message shows which check
  // refused. A missing folder gives the same message as an existing file.
  const Case cases[] = {
      {"relative path", "qev-diagnostics.json", summary(), "Wähle einen absoluten Speicherort."},
      {"over 2 MiB", target, huge, "Die Diagnose überschreitet die maximale Dateigröße."},
      {"summary not an object", target, json::array(),
       "Die Diagnose konnte nicht erstellt werden."},
      {"folder missing", dir_ / "missing" / "out.json", summary(),
       "Die Datei existiert bereits oder kann nicht erstellt werden."},
  };
  for (const auto& c : cases) {
    auto r = diag::export_bundle(c.path, c.summary, pill(), logs(), kNowPoint);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text(r.error()), c.want) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
    // A relative path would be resolved against the working directory, so a stray file would
    // appear there and not in the test's folder.
    EXPECT_FALSE(fs::exists(fs::current_path() / "qev-diagnostics.json")) << c.name;
  }
  // A dangling link at the path is not followed.
  fs::create_symlink(dir_ / "victim.json", target);
  auto r = diag::export_bundle(target, summary(), pill(), logs(), kNowPoint);
  ASSERT_FALSE(r);
  // The link's target is checked, because creating a file through a dangling link makes the file
  // it points to.
  EXPECT_FALSE(fs::exists(dir_ / "victim.json"));
}

// A program that has never logged can still export. Both lists are then present and empty.
TEST_F(Export, MissingLogFolderGivesEmptyTimeline) {
  fs::remove_all(logs());
  const fs::path out = dir_ / "d.json";
  ASSERT_TRUE(diag::export_bundle(out, summary(), pill(), logs(), kNowPoint));
  const json doc = json::parse(slurp(out));
  EXPECT_EQ(doc["history"], json::array());
  EXPECT_EQ(doc["panics"], json::array());
}

// Secrets that code logs carelessly never reach the file: the log files
// redact them, and the export reads only its allow-table back.
TEST_F(Export, SecretsLoggedByTheProgramNeverReachTheFile) {
  const std::vector<std::string> secrets = {
      "QEVX-7K2M-9PZQ-44TR",                 // invite code
      "a=ice-pwd:Zq8kV1x9sTmXg7nP3rBw0yHd",  // ICE password
      "turnuser:1760000000",                 // TURN user
      "8bX2+tQ/credential=",                 // TURN credential
      "198.51.100.23:3478",                  // address
      "Erika Mustermann",                    // display name
  };
  // The clock puts every event 30 seconds before kNow, inside the exported day and in the same
  // slot. Otherwise the events could be missing for their age alone.
  JsonLinesLayer layer(logs(), [] { return kNowPoint - std::chrono::seconds(30); });
  auto emit = [&](std::string_view target, std::vector<Field> fields) {
    // The first secret is also the message argument, so every event, the harmless last one
    // included, carries a secret in its message.
    Event e(Level::Info, target, 7, "x.cpp", fields.data(), fields.size(), "{}",
            fmt::make_format_args(secrets[0]));
    layer.on_event(e);
  };
  auto text_field = [](std::string_view name, std::string_view value) {
    Field f{name, {}};
    f.value.kind = FieldKind::Text;
    f.value.text = value;
    return f;
  };
  for (const auto& s : secrets) {
    emit("qev_engine::peers", {text_field("code", s), text_field("state", s)});
    emit("qev_diagnostics", {text_field("area", "ice"), text_field("event", "selected_pair"),
                             text_field("state", "relay"), text_field("local_type", s),
                             text_field("remote_type", "relay")});
    emit("qev_diagnostics", {text_field("area", "signaling"), text_field("event", "connection"),
                             text_field("state", s), text_field("error", s)});
  }
  // The one event whose fields hold no secret. It shows that the export did read these logs;
  // without it, an empty timeline would pass the search below.
  emit("qev_diagnostics", {text_field("area", "ice"), text_field("event", "connection"),
                           text_field("state", "failed")});
  const fs::path out = dir_ / "scan.json";
  ASSERT_TRUE(diag::export_bundle(out, summary(), pill(), logs(), kNowPoint));
  const std::string written = slurp(out);
  for (const auto& s : secrets) EXPECT_EQ(written.find(s), std::string::npos) << s;
  const json doc = json::parse(written);
  ASSERT_EQ(doc["history"].size(), 1u) << written;  // only the event that carried no secret
  EXPECT_EQ(doc["history"][0]["state"], "failed");
}

}  // namespace export_test
