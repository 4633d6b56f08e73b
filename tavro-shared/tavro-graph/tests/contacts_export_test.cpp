/*
 * Checks write_contacts_export against the exact bytes, file mode and folder contents it leaves
 * behind. Each test builds a Container on a temporary folder, calls the writer once and then looks
 * at the runtime folder below it. The first two tests cover successful output, the last two a
 * target and a folder that cannot be written, both of which must come back as Io errors.
 */
#include "tavro/graph/contacts_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store_queries.hpp"
#include "temp_dir.hpp"

namespace tavro::graph {
namespace {

using test::read_all;

TEST(ContactsExport, EmptyMapResetsTheFile) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  ASSERT_TRUE(write_contacts_export(c, {}));
  EXPECT_EQ(read_all(tmp.path() / "runtime" / "qev-contacts.json"),
            "{\n  \"contacts\": {},\n  \"version\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(contacts_export_path(c).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing holds the target alone, so a temporary file left beside it would fail here.
  EXPECT_EQ(test::files_in(tmp.path() / "runtime"), std::vector<std::string>{"qev-contacts.json"});
}

TEST(ContactsExport, EntriesInIdOrderWithEscapes) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  ContactStatusMap map;
  map["b7"] = {ContactStatus::DoNotDisturb, "2026-12-15T15:14:03Z"};
  map["A1"] = {ContactStatus::Available, "2026-12-15T15:00:00Z"};
  map[std::string("q\"\\/\x02ü")] = {ContactStatus::Away, "2026-12-01T00:00:00Z"};
  map["a2"] = {ContactStatus::Busy, "2026-12-15T15:14:04Z"};
  ASSERT_TRUE(write_contacts_export(c, map));
  EXPECT_EQ(read_all(contacts_export_path(c)),
            "{\n"
            "  \"contacts\": {\n"
            "    \"A1\": {\n"
            "      \"observedAt\": \"2026-12-15T15:00:00Z\",\n"
            "      \"status\": \"available\"\n"
            "    },\n"
            "    \"a2\": {\n"
            "      \"observedAt\": \"2026-12-15T15:14:04Z\",\n"
            "      \"status\": \"busy\"\n"
            "    },\n"
            "    \"b7\": {\n"
            "      \"observedAt\": \"2026-12-15T15:14:03Z\",\n"
            "      \"status\": \"dnd\"\n"
            "    },\n"
            "    \"q\\\"\\\\/\\u0002ü\": {\n"
            "      \"observedAt\": \"2026-12-01T00:00:00Z\",\n"
            "      \"status\": \"away\"\n"
            "    }\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
}

TEST(ContactsExport, FailedRenameLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const Container c{tmp.path()};
  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directories(contacts_export_path(c) / "keep");
  ContactStatusMap map{{"x", {ContactStatus::Busy, "2026-12-15T15:14:03Z"}}};
  auto r = write_contacts_export(c, map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphErrorKind::Io);
  // The listing still shows one name, which is the blocking folder itself.
  EXPECT_EQ(test::files_in(tmp.path() / "runtime"), std::vector<std::string>{"qev-contacts.json"});
  EXPECT_TRUE(std::filesystem::is_directory(contacts_export_path(c) / "keep"));
}

TEST(ContactsExport, RuntimeFolderBlockedIsAnIoError) {
  test::TempDir tmp;
  // A plain file named runtime stops the folder of that name from being created.
  std::ofstream(tmp.path() / "runtime") << "x";
  auto r = write_contacts_export(Container{tmp.path()}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphErrorKind::Io);
}

}  // namespace
}  // namespace tavro::graph
