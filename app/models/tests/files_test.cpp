/*
 * Checks the rules that a download relies on before and after the network: the model table, the
 * path rules, the folder and file checks, the status read from disk and the deletion. The fixture
 * gives each disk test a new temporary root, but the model folder itself does not exist until a
 * test creates it. Tests then lay complete or partial files, links or a FIFO there and look at the
 * code that comes back. Files are judged by size for the status and by digest for promotion, and
 * links are refused instead of followed. The shared files belong to both models, which affects
 * totals, status and deletion alike.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "model_fixture.hpp"

namespace qev::models {
namespace {

using testing::ModelFolder;

TEST(ModelCatalogue, ProductionTableHoldsItsPublishedSums) {
  const auto& c = production_catalogue();
  // Both totals include the 1375741343 shared bytes, so the small model's own files make up
  // 464331548 and the base model's 2788354715. Adding the two totals would count the shared files
  // twice.
  EXPECT_EQ(c.total_bytes(ModelId::Small), 1840072891u);
  EXPECT_EQ(c.total_bytes(ModelId::Base), 4164096058u);
  std::uint64_t shared = 0;
  for (const auto& f : c.shared) shared += f.size;
  EXPECT_EQ(shared, 1375741343u);
  for (auto id : kModels) {
    EXPECT_EQ(c.total_files(id), 12);
    for (const auto& f : c.files(id)) {
      EXPECT_TRUE(is_plain_path(f.path)) << f.path;
      ASSERT_EQ(f.sha256.size(), 64u);
      // Lower case only, because `verify_file_digest` rejects a digest with capital letters as
      // malformed.
      EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << f.path;
    }
  }
}

TEST(ModelCatalogue, StatusJsonAndErrorTexts) {
  // A byte count above the total is cut to the total: UINT64_MAX comes out as 4164096058.
  auto s = make_status(production_catalogue(), ModelId::Base, Phase::Failed, UINT64_MAX, 3,
                       ModelError::Integrity);
  // Members in their fixed order, not sorted.
  EXPECT_EQ(status_json(s),
            R"({"model":"base","phase":"failed","bytesDownloaded":4164096058,"bytesTotal":4164096058,)"
            R"("filesDownloaded":3,"filesTotal":12,"error":"integrity","license":"CC-BY-4.0"})");
  // A kind that is no status leaves the field null.
  auto busy = make_status(production_catalogue(), ModelId::Small, Phase::Failed, 0, 0,
                          ModelError::AlreadyDownloading);
  EXPECT_EQ(status_json(busy),
            R"({"model":"small","phase":"failed","bytesDownloaded":0,"bytesTotal":1840072891,)"
            R"("filesDownloaded":0,"filesTotal":12,"error":null,"license":"CC-BY-4.0"})");
  EXPECT_EQ(ai_model_error_text(ModelError::AlreadyDownloading),
            "Ein Modelldownload läuft bereits.");
  EXPECT_EQ(parse_model_id("base"), ModelId::Base);
  // Names are matched with their exact case.
  EXPECT_FALSE(parse_model_id("Base"));
}

TEST(ModelCatalogue, ModelFolderNeedsAnAbsoluteBase) {
  // The first folder wins when it is given, and the second is used only when the first is null. A
  // relative first folder is refused and not replaced by the second.
  EXPECT_EQ(ai_model_dir("/d", "/app"), "/d/AI/MagentaRealtime2");
  EXPECT_EQ(ai_model_dir(nullptr, "/app/"), "/app/AI/MagentaRealtime2");
  EXPECT_FALSE(ai_model_dir("rel/dir", "/app"));
  EXPECT_FALSE(ai_model_dir(nullptr, ""));
}

TEST(ModelPaths, OnlyPlainRelativePathsPass) {
  // Covers the empty path, absolute paths, "." and ".." at any place, empty segments, a trailing
  // slash, a drive prefix and the backslash.
  for (const char* bad :
       {"", "/abs/file", "a/../b", "./a", "a//b", "a/", "C:/x", "a\\b", "..", "a/."})
    EXPECT_FALSE(is_plain_path(bad)) << bad;
  EXPECT_TRUE(is_plain_path("models/a/b.bin"));
}

TEST_F(ModelFolder, FolderChecksRefuseLinksAndStrayPaths) {
  // A symlinked "AI" folder that points back into the base.
  fs::create_directories(base / "elsewhere" / "MagentaRealtime2");
  // The link leads to a real folder inside the base, so a check that only asks whether the path
  // leaves the base would accept it. The link itself has to be refused.
  fs::create_symlink(base / "elsewhere", base / "AI");
  EXPECT_EQ(ensure_model_dir(folder).code, FsCode::Integrity);
  EXPECT_EQ(model_dir_state(folder).code, FsCode::Integrity);
  EXPECT_EQ(model_status_from_disk(small.cat, folder, ModelId::Small).error, ModelError::Integrity);
  fs::remove(base / "AI");

  auto dir = ensure_model_dir(folder);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs::is_directory(folder));
  // Joining an absolute path with `/` drops the left side, so "/etc/passwd" would replace the
  // model folder altogether.
  for (const char* p : {"../escape", "/etc/passwd", "models/../../x"}) {
    EXPECT_EQ(safe_join(dir.value, p).code, FsCode::Integrity) << p;
    EXPECT_EQ(create_parent_dirs(dir.value, ModelFile{p, "", 1}), FsCode::Integrity) << p;
  }
  // A plain path with nothing there yet is Absent, an ordinary state, while Integrity is kept for
  // things that should not be there.
  EXPECT_EQ(safe_join(dir.value, "models/s/s.bin").code, FsCode::Absent);
  // A file where a folder belongs, and a folder link inside the model folder.
  write(folder / "models", "x");
  EXPECT_EQ(safe_join(dir.value, "models/s/s.bin").code, FsCode::Integrity);
  fs::remove(folder / "models");
  // The link points to an existing directory, so lookups and folder creation through it would work
  // if it were followed. Both have to refuse it.
  fs::create_symlink(root, folder / "models");
  EXPECT_EQ(safe_join(dir.value, "models/s/s.bin").code, FsCode::Integrity);
  EXPECT_EQ(create_parent_dirs(dir.value, small.cat.own[0][0]), FsCode::Integrity);
}

TEST_F(ModelFolder, FileChecksRefuseLinksFifosAndWrongContent) {
  ASSERT_TRUE(ensure_model_dir(folder).ok());
  const auto& row = small.cat.own[0][1];
  const auto final_path = folder / row.path;
  const auto part = fs::path(final_path.string() + ".part");
  fs::create_directories(final_path.parent_path());

  // A link at the final place: the target is never read.
  write(root / "target", small.content(row.path));
  fs::create_symlink(root / "target", final_path);
  EXPECT_EQ(file_size_no_follow(final_path).code, FsCode::Integrity);
  EXPECT_EQ(verify_file_digest(final_path, row), Verify::NotRegular);
  fs::remove(final_path);

  // A FIFO at the partial place answers at once instead of blocking a reader.
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  EXPECT_EQ(file_size_no_follow(part).code, FsCode::Integrity);
  EXPECT_EQ(open_partial(part).code, FsCode::Integrity);
  EXPECT_EQ(verify_file_digest(part, row), Verify::NotRegular);
  EXPECT_EQ(model_status_from_disk(small.cat, folder, ModelId::Small).error, ModelError::Integrity);
  fs::remove(part);

  CancelToken token;
  std::string good = small.content(row.path);
  struct Case {
    std::string data;
    Verify verdict;
  };
  // One flipped bit keeps the size at 200, so the size check passes and the digest decides. The
  // other case, with 201 bytes, already fails on size.
  std::string flipped = good;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  for (const auto& c :
       {Case{good + "x", Verify::SizeMismatch}, Case{flipped, Verify::DigestMismatch}}) {
    write(part, c.data);
    EXPECT_EQ(verify_file_digest(part, row), c.verdict);
    // A part with wrong content is deleted, since resuming it could not lead to a correct file.
    // That is why each round writes it anew.
    EXPECT_EQ(promote_partial(row, part, final_path, token), Promote::Integrity);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(final_path));
  }
  ModelFile upper = row;
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(ch));
  write(part, good);
  EXPECT_EQ(verify_file_digest(part, upper), Verify::MalformedDigest);

  CancelToken cancelled;
  cancelled.cancel();
  // Cancelling is no verdict on the content, so the part stays and the next call can promote it.
  EXPECT_EQ(promote_partial(row, part, final_path, cancelled), Promote::Cancelled);
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(promote_partial(row, part, final_path, token), Promote::Placed);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(file_size_no_follow(final_path).value, row.size);

  // The part was moved away by the promotion, so this also shows that truncating creates a missing
  // part as an empty file.
  EXPECT_EQ(truncate_partial(part), FsCode::Ok);
  EXPECT_EQ(file_size_no_follow(part).value, 0u);
}

TEST_F(ModelFolder, StatusFromDiskCountsFilesAndPartsButNeverSaysReady) {
  auto missing = model_status_from_disk(small.cat, folder, ModelId::Base);
  EXPECT_EQ(missing.phase, Phase::Missing);
  EXPECT_EQ(missing.bytes_total, 5000u + 300 + 4000 + 100);
  EXPECT_EQ(missing.files_total, 4);

  for (const auto& row : small.cat.files(ModelId::Small)) lay(row, small.content(row.path));
  auto complete = model_status_from_disk(small.cat, folder, ModelId::Small);
  // All 7300 bytes are there, yet the phase is Paused: the status compares sizes without hashing,
  // so it cannot vouch for the content.
  EXPECT_EQ(complete.phase, Phase::Paused);
  EXPECT_EQ(complete.bytes_downloaded, complete.bytes_total);
  EXPECT_EQ(complete.files_downloaded, 4);

  // Base sees the shared files; an exact-size part counts as a file, a longer
  // one adds only the table size.
  const auto& bin = small.cat.own[1][0];
  const auto& state = small.cat.own[1][1];
  // 5050 bytes on disk for a file of 5000 count as 5000 bytes and as no finished file. With 300
  // from the exact part and 4100 from the shared files the total is 9400, and the files number
  // three.
  lay(bin, std::string(bin.size + 50, 'a'), true);
  lay(state, std::string(state.size, 'a'), true);
  auto base_status = model_status_from_disk(small.cat, folder, ModelId::Base);
  EXPECT_EQ(base_status.phase, Phase::Paused);
  EXPECT_EQ(base_status.bytes_downloaded, base_status.bytes_total);
  EXPECT_EQ(base_status.files_downloaded, 3);

  fs::remove(folder / (state.path + ".part"));
  // A directory where a file belongs is an error, not a missing file.
  fs::create_directory(folder / state.path);
  EXPECT_EQ(model_status_from_disk(small.cat, folder, ModelId::Base).error, ModelError::Integrity);
}

TEST_F(ModelFolder, SparsePartOfTheRealBaseModelIsCountedWithoutHashing) {
  const auto& c = production_catalogue();
  const auto& row = c.own[1][0];
  ASSERT_TRUE(ensure_model_dir(folder).ok());
  ASSERT_EQ(create_parent_dirs(folder, row), FsCode::Ok);
  auto part = folder / (row.path + ".part");
  { std::ofstream(part, std::ios::binary); }
  // Extends the empty file to its full size without writing data, so the test needs hardly any
  // disk space. Hashing it would mean reading all of those bytes.
  ASSERT_EQ(::truncate(part.c_str(), static_cast<off_t>(row.size)), 0);
  auto s = model_status_from_disk(c, folder, ModelId::Base);
  EXPECT_EQ(s.phase, Phase::Paused);
  EXPECT_EQ(s.bytes_downloaded, row.size);
  EXPECT_EQ(s.files_downloaded, 1);
}

TEST_F(ModelFolder, DeleteKeepsSharedFilesWhileTheOtherModelHoldsAny) {
  for (const auto& row : small.cat.files(ModelId::Small)) lay(row, small.content(row.path));
  // Three bytes of a part are enough for the base model to count as holding something, which keeps
  // the shared files in place.
  lay(small.cat.own[1][1], "abc", true);  // base: only a partial file
  // The same row now has a finished file and a part, and deletion has to remove both.
  lay(small.cat.own[0][0], "xy", true);

  ASSERT_EQ(delete_model_files(small.cat, folder, ModelId::Small), FsCode::Ok);
  for (const auto& row : small.cat.own[0]) {
    EXPECT_FALSE(fs::exists(folder / row.path));
    EXPECT_FALSE(fs::exists(folder / (row.path + ".part")));
  }
  for (const auto& row : small.cat.shared) EXPECT_TRUE(fs::exists(folder / row.path));

  // The small model's own files are gone by now, so nothing holds the shared ones any more and
  // they are deleted too.
  ASSERT_EQ(delete_model_files(small.cat, folder, ModelId::Base), FsCode::Ok);
  for (const auto& row : small.cat.files(ModelId::Base)) {
    EXPECT_FALSE(fs::exists(folder / row.path));
    EXPECT_FALSE(fs::exists(folder / (row.path + ".part")));
  }
  EXPECT_EQ(model_status_from_disk(small.cat, folder, ModelId::Base).phase, Phase::Missing);
  // Deleting from a folder that does not exist succeeds, so a repeated delete is harmless.
  fs::remove_all(base);
  EXPECT_EQ(delete_model_files(small.cat, folder, ModelId::Base), FsCode::Ok);
}

}  // namespace
}  // namespace qev::models
