// Gofa's result in the container: which one is taken, under which name it
// is kept in the session's share folder, when a newer one replaces it, and
// its removal once everyone has it.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "handoff_fixture.hpp"
#include "manifest_fixture.hpp"
#include "qev/app/recording/result_import.hpp"
#include "zip_fixture.hpp"

namespace qev::app::recording {
namespace {

using test::kCallId;
using test::Place;

// meeting.gofa in <container>/handoff/call-result/<folder name>.
fs::path write_result(const Place& p, std::string_view folder_name, std::string_view uuid,
                      std::string_view title = "Weekly") {
  // The folder name and the id inside the manifest are separate arguments, so a case can make them
  // disagree.
  const fs::path dir = p.container / "handoff" / "call-result" / folder_name;
  fs::create_directories(dir);
  std::string manifest = meeting_package::test::manifest_json(uuid);
  // Replaces the first "Weekly" of the fixture's manifest. If the fixture lost that word, find
  // would give npos and replace would throw.
  manifest.replace(manifest.find("Weekly"), 6, title);
  meeting_package::test::write_zip(dir / "meeting.gofa", {{"manifest.json", manifest}});
  return dir / "meeting.gofa";
}

void set_mtime(const fs::path& file, std::int64_t sec, long nsec) {
  // The first entry is the access time, the second the modification time. Stamps count
  // milliseconds, so 1 s and 500'000'000 ns are expected as 1500.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ResultImport, TakesOnlyAValidPackageOfTheSameCall) {
  const std::string upper = "6F1C0B7E-2F1B-4C55-9A61-1D2E3F405162";
  {
    Place p;
    EXPECT_FALSE(import_result_package(p.container, kCallId)) << "nothing there yet";
    const auto file = write_result(p, upper, upper);  // folder and id in capitals
    set_mtime(file, 1, 500'000'000);
    auto r = import_result_package(p.container, kCallId);
    ASSERT_TRUE(r);
    // The path must carry the folder's spelling as it is on disk, in capitals here, although the
    // call was asked for by kCallId.
    EXPECT_EQ(r->path, file);
    EXPECT_EQ(r->modified_ms, 1500);
    EXPECT_EQ(r->size, fs::file_size(file));
    EXPECT_EQ(r->file_name, "Weekly.gofa");
  }
  // An empty file_name means that no package may be taken. Each case gets its own Place, so
  // nothing arranged for one is seen by the next.
  const struct {
    std::string name;
    std::function<void(const Place&)> arrange;
    std::optional<std::string> file_name;
  } cases[] = {
      {"another call's package",
       [](const Place& p) { write_result(p, kCallId, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"); },
       std::nullopt},
      {"no package at all",
       [](const Place& p) {
         test::write_bytes(p.container / "handoff/call-result" / kCallId / "meeting.gofa", "zip?");
       },
       std::nullopt},
      {"a folder named meeting.gofa",
       [](const Place& p) {
         fs::create_directories(p.container / "handoff/call-result" / kCallId / "meeting.gofa");
       },
       std::nullopt},
      {"a link to a package",
       [](const Place& p) {
         // The target is a valid package of this very call, so the link alone is the reason to
         // refuse it.
         const auto real = write_result(p, "elsewhere", kCallId);
         fs::create_directories(p.container / "handoff/call-result" / kCallId);
         fs::create_symlink(real, p.container / "handoff/call-result" / kCallId / "meeting.gofa");
       },
       std::nullopt},
      {"a title that makes a hidden name",
       [](const Place& p) { write_result(p, kCallId, kCallId, ".hidden"); }, "Meeting.gofa"},
  };
  for (const auto& c : cases) {
    Place p;
    c.arrange(p);
    auto r = import_result_package(p.container, kCallId);
    // One comparison covers both outcomes: a refusal is an empty optional, and r is read only when
    // it holds a package.
    EXPECT_EQ(r ? std::optional(r->file_name) : std::nullopt, c.file_name) << c.name;
  }
}

TEST(ResultImport, TheKeptPackageIsTheFirstGofaFileOfTheShareFolder) {
  Place p;
  EXPECT_FALSE(find_share_package(p.folder));
  for (const char* name : {"b.gofa", "a.GOFA", ".x.gofa", "c.gofa.zip"})
    test::write_bytes(p.folder / "share" / name, "x");
  // By name this folder sorts ahead of b.gofa, so it would be picked if entries were not checked
  // to be files. The hidden name and the one ending in capitals sort ahead too and are passed
  // over.
  fs::create_directories(p.folder / "share" / "0.gofa");
  EXPECT_EQ(find_share_package(p.folder), p.folder / "share" / "b.gofa");
  // Written last yet chosen, because the order is by name and not by age.
  test::write_bytes(p.folder / "share" / "a.gofa", "x");
  EXPECT_EQ(find_share_package(p.folder), p.folder / "share" / "a.gofa");
}

TEST(ResultImport, PreparesOncePerResultAndSettlesWhenEveryoneHasIt) {
  Place p;
  auto s = p.captured();
  s.stage = forms::SessionStage::HandedOff;
  // The false marks each recipient as not yet delivered; the steps below turn these one at a time.
  s.recipients = {{"i1", "Bo", false}, {"i2", "Cy", false}};
  p.write(s);
  EXPECT_TRUE(
      std::holds_alternative<ResultNotYet>(*prepare_delivery_package(p.container, p.folder)));

  const auto first = write_result(p, kCallId, kCallId);
  set_mtime(first, 100, 0);
  auto prepared = prepare_delivery_package(p.container, p.folder);
  ASSERT_TRUE(prepared);
  const fs::path kept = p.folder / "share" / "Weekly.gofa";
  EXPECT_EQ(std::get<fs::path>(*prepared), kept);
  EXPECT_EQ(test::read_bytes(kept), test::read_bytes(first));
  // The stamp of size and modification time, 100 s as 100'000 ms, is written to the session's
  // manifest. Later calls are measured against it.
  EXPECT_EQ(p.manifest().result, (forms::ResultStamp{fs::file_size(first), 100'000}));

  // The same result again is not copied; a newer one replaces it while nobody has it.
  test::write_bytes(kept, "marker");
  // The marker differs from the source, so a second copy would wipe it out. It survives because
  // the source still matches the stamp; the kept file's own content does not count.
  ASSERT_TRUE(prepare_delivery_package(p.container, p.folder));
  EXPECT_EQ(test::read_bytes(kept), "marker");
  // The bytes stay the same and only the time moves, which is enough to make the result a newer
  // one.
  set_mtime(first, 200, 0);
  ASSERT_TRUE(prepare_delivery_package(p.container, p.folder));
  EXPECT_EQ(test::read_bytes(kept), test::read_bytes(first));
  EXPECT_EQ(p.manifest().result->modified_ms, 200'000);
  // Once one recipient has it, a newer result changes nothing.
  auto served = p.manifest();
  // This manifest was read after the last preparation, so writing it back keeps the 200'000 stamp
  // along with the delivery mark.
  served.recipients[0].delivered = true;
  ASSERT_TRUE(write_session_json(served, p.folder));
  set_mtime(first, 300, 0);
  test::write_bytes(kept, "served");
  ASSERT_TRUE(prepare_delivery_package(p.container, p.folder));
  EXPECT_EQ(test::read_bytes(kept), "served");

  EXPECT_EQ(settle_result_package(p.container, p.folder).value(), false) << "Cy still waits";
  EXPECT_TRUE(fs::exists(first));
  served.recipients[1].delivered = true;
  ASSERT_TRUE(write_session_json(served, p.folder));
  // Nothing is left to deliver, even though the result in the container is newer than the stamp.
  EXPECT_TRUE(
      std::holds_alternative<NothingToDeliver>(*prepare_delivery_package(p.container, p.folder)));
  // Settling answers true and removes the call's whole folder in the container only now that both
  // recipients are marked; with one of them waiting it answered false and left the file.
  EXPECT_EQ(settle_result_package(p.container, p.folder).value(), true);
  EXPECT_FALSE(fs::exists(result_package_dir(p.container, kCallId)));
}

// Gofa's file is outside input: what is copied is what is checked, from one
// descriptor, within the size bound.
TEST(ResultImport, StagingRefusesWhatIsNoPackageOfTheCallOrPassesTheBound) {
  {
    Place p;
    const auto file = write_result(p, kCallId, kCallId);
    set_mtime(file, 7, 0);
    const auto size = fs::file_size(file);
    const fs::path target = p.folder / "share" / "Weekly.gofa";
    // The limit equals the file's size, which pins the bound as inclusive; the first case below
    // lowers it by one byte and is refused.
    auto staged = stage_result_file(file, target, kCallId, size);
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, (forms::ResultStamp{size, 7'000})) << "exactly the bound is taken";
    EXPECT_EQ(test::read_bytes(target), test::read_bytes(file));
  }
  const struct {
    std::string name;
    std::function<fs::path(const Place&)> arrange;  // the source
    bool past_bound;
  } cases[] = {
      {"one byte past the bound", [](const Place& p) { return write_result(p, kCallId, kCallId); },
       true},
      {"swapped for another call's package after the look",
       [](const Place& p) {
         return write_result(p, kCallId, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
       },
       false},
      {"swapped for a link",
       [](const Place& p) {
         const auto real = write_result(p, "elsewhere", kCallId);
         const auto link = p.container / "handoff/call-result" / kCallId / "meeting.gofa";
         fs::create_directories(link.parent_path());
         fs::create_symlink(real, link);
         return link;
       },
       false},
      {"swapped for a pipe nobody writes",
       [](const Place& p) {
         // Opening a pipe for reading normally blocks until a writer comes, so this case would
         // hang the test if staging waited on the open.
         const auto pipe = p.container / "handoff/call-result" / kCallId / "meeting.gofa";
         fs::create_directories(pipe.parent_path());
         EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         return pipe;
       },
       false},
  };
  for (const auto& c : cases) {
    Place p;
    const fs::path source = c.arrange(p);
    // The size is asked for only in the first case, since a pipe has no file size to ask for.
    const auto limit = c.past_bound ? fs::file_size(source) - 1 : kResultBytesLimit;
    auto staged = stage_result_file(source, p.folder / "share" / "Weekly.gofa", kCallId, limit);
    ASSERT_TRUE(staged) << c.name;
    // A refusal is a success holding no stamp, not an error; hence the outer result is asserted
    // first and then the inner one is expected to be empty.
    EXPECT_FALSE(*staged) << c.name;
    std::error_code ec;
    // The share folder may be absent or empty. Testing for it first keeps is_empty from being
    // asked about a missing folder.
    EXPECT_TRUE(!fs::exists(p.folder / "share") || fs::is_empty(p.folder / "share", ec))
        << c.name << ": nothing kept, no temporary left";
  }
}

TEST(ResultImport, AnOlderTranscribedRecordingStopsWaitingForAPackage) {
  Place p;
  auto s = p.captured();
  s.stage = forms::SessionStage::HandedOff;
  p.write(s);
  // No result is placed in the container, yet with this transcript in the session folder the
  // answer is NothingToDeliver and not ResultNotYet, and the manifest read back names no
  // recipients.
  test::write_bytes(p.folder / "transcript.json", "{}");
  EXPECT_TRUE(
      std::holds_alternative<NothingToDeliver>(*prepare_delivery_package(p.container, p.folder)));
  EXPECT_TRUE(p.manifest().recipients.empty());
}

}  // namespace
}  // namespace qev::app::recording
