// Contact-chat history files: the JSON form and the files in a real
// temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qev/app/contact_chat/history.hpp"

namespace qev::app::contact_chat {
namespace {

// Checks how chat histories turn into JSON text and back, and how they are loaded, saved and
// deleted as real files. Small builders make entries and JSON by hand, so the reader is fed text
// that the writer did not produce. The form tests work on strings and paths alone, while the
// fixture tests share one temporary folder that is emptied before and after each test. Most file
// tests put bytes in place first, then load, save or delete, and finally look at the disk again to
// see what changed.
proto::Uuid id_of(std::size_t n) {
  proto::Uuid id;
  // Big-endian into the last eight bytes, so the number can be read at the end of the id: 9003 is
  // 0x232b and the text ends in "232b".
  for (std::size_t i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  // Gives each id hex letters at its start. Without them the upper-case test below would have no
  // letters to change for id 1, and the fallback file name would be all zeros.
  id.bytes[0] = 0xab;
  return id;
}

// The number serves as both id and time, so entries made in rising order are also in time order.
Entry text_entry(std::size_t n, std::string text = "hallo") {
  return Entry{id_of(n),
               ChatEntryDir::Out,
               std::move(text),
               std::nullopt,
               static_cast<std::int64_t>(n),
               ChatEntryState::Sent};
}

// `body` goes between "dir" and "at", so it must be empty or end with a comma. An empty one makes
// an entry with neither text nor file.
std::string entry_json(std::size_t n, const std::string& body) {
  return R"({"id":")" + id_of(n).to_string() + R"(","dir":"in",)" + body +
         R"("at":1,"state":"received"})";
}

std::string history_json(const std::vector<std::string>& entries, std::uint64_t unread = 0,
                         std::uint64_t version = 1) {
  std::string out = R"({"version":)" + std::to_string(version) + R"(,"unread":)" +
                    std::to_string(unread) + R"(,"entries":[)";
  // The comma goes before every entry but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name, hence the removal on the next line.
    dir_ = fs::path(base ? base : "/tmp") / ("chat-history-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    chats = dir_ / "chats";
    // `chats` is only named here, not created: a test that puts a file there itself must make the
    // folder first. Dereferencing is fine because the key is a valid UUID.
    path = *chat_history_path(chats, "0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, chats, path;
};

TEST(HistoryForm, ReadingTable) {
  const std::string id = id_of(1).to_string();
  // `ok` speaks of parsing alone. Unknown fields pass at the top level but not inside an entry,
  // and a repeated field fails. Objects may also come as arrays in field order: an entry then
  // needs all six places, with null for a missing text or file. `unread` must fit 32 bits, so
  // 4294967295 passes and 4294967296 does not.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},  // version 0: the loader then refuses it
      {R"({"version":1})", true},
      {R"({"version":1,"entries":null})", false},
      {R"({"version":1,"extra":[1,2]})", true},
      {R"({"version":1,"version":1})", false},
      {R"([1,0,[]])", true},
      {R"({"unread":4294967295})", true},
      {R"({"unread":4294967296})", false},
      {R"({"version":1} {"version":1})", false},
      {"{\"version\":1} \n\t", true},
      {history_json({entry_json(1, R"("text":null,"file":{"name":"a.txt","size":3},)")}), true},
      {history_json({entry_json(1, R"("text":"x","seventh":1,)")}), false},
      {history_json({entry_json(1, R"("file":{"name":"a.txt"},)")}), false},
      {history_json({R"({"id":")" + id + R"(","dir":"IN","at":1,"state":"sent"})"}), false},
      {history_json({R"({"id":")" + id + R"(","dir":"in","at":1,"state":"delivered"})"}), false},
      {history_json({R"({"id":")" + id + R"(","dir":{"out":null},"at":-5,"state":"sent"})"}), true},
      {history_json({R"({"id":")" + id + R"(","dir":"in","at":1.5,"state":"sent"})"}), false},
      {history_json({R"({"id":")" + id + R"(","dir":"in","at":"1","state":"sent"})"}), false},
      {history_json({R"({"id":"not-a-uuid","dir":"in","at":1,"state":"sent"})"}), false},
      {history_json({R"([")" + id + R"(","in",null,null,1,"sent"])"}), true},
      {history_json({R"([")" + id + R"(","in",null,1,"sent"])"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_history(c.text).ok(), c.ok) << c.text;
}

TEST(HistoryForm, WrittenCompactInKeyOrderAndReadBack) {
  History h{1, 2, {text_entry(1), text_entry(2)}};
  // The second entry becomes a file entry. Its unset text must be left out of the output, not
  // written as null.
  h.entries[1].text.reset();
  h.entries[1].file = FileRef{"b \"c\".txt", 7};
  h.entries[1].dir = ChatEntryDir::In;
  h.entries[1].state = ChatEntryState::Received;
  h.entries[1].at = -3;
  const auto text = write_history(h);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"unread":2,"entries":[{"id":")" + id_of(1).to_string() +
                       R"(","dir":"out","text":"hallo","at":1,"state":"sent"},{"id":")" +
                       id_of(2).to_string() +
                       R"(","dir":"in","file":{"name":"b \"c\".txt","size":7},"at":-3,)"
                       R"("state":"received"}]})");
  EXPECT_EQ(read_history(*text).value(), h);
  // Upper-case digits without hyphens come back in the written form.
  std::string upper = id_of(1).to_string();
  std::erase(upper, '-');
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto read = read_history(history_json(
      {R"({"id":")" + upper + R"(","dir":"out","text":"hallo","at":1,"state":"sent"})"}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries[0].id, id_of(1));
}

TEST(HistoryForm, OneFileForEveryTextFormOfAContactId) {
  const fs::path chats = "/data/chats";
  const auto want = chats / "0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01.json";
  for (const char* key :
       {"0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01", "{0B8E0BD2-7A3F-4C2E-9A55-1D7F1F3B6C01}",
        "0b8e0bd27a3f4c2e9a551d7f1f3b6c01", "urn:uuid:0b8e0bd2-7a3f-4c2e-9a55-1d7f1f3b6c01"})
    EXPECT_EQ(chat_history_path(chats, key), want) << key;
  // Only a UUID yields a path, so door conversations have no history file and a key with path
  // parts cannot lead out of the folder.
  EXPECT_EQ(chat_history_path(chats, "door:Anna"), std::nullopt);
  EXPECT_EQ(chat_history_path(chats, "../../etc/passwd"), std::nullopt);
}

TEST_F(HistoryFiles, AMissingFileIsAnEmptyHistoryAndTheFirstSaveMakesFolderAndFile) {
  auto load = load_history_file(path);
  EXPECT_FALSE(load.unreadable);
  EXPECT_EQ(load.history, (History{1, 0, {}}));
  ASSERT_TRUE(write_history_file(path, {text_entry(1)}, 1));
  load = load_history_file(path);
  EXPECT_EQ(load.history, (History{1, 1, {text_entry(1)}}));
  EXPECT_TRUE(delete_history_file(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(delete_history_file(path)) << "nothing to delete";
}

TEST_F(HistoryFiles, SizeLimitIsExactlyFourMebibytes) {
  fs::create_directories(chats);
  std::string text = history_json({entry_json(1, R"("text":"x",)")});
  // Padding with blanks keeps the JSON valid, so size alone decides between this load and the one
  // with a single byte more.
  text.resize(kMaxHistoryBytes, ' ');  // trailing white space is allowed
  put(path, text);
  auto load = load_history_file(path);
  EXPECT_FALSE(load.unreadable);
  EXPECT_EQ(load.history.entries.size(), 1u);
  put(path, text + " ");
  EXPECT_TRUE(load_history_file(path).unreadable);
  // A file over the limit gives the same error as a folder or link, and saving does not replace
  // it.
  EXPECT_EQ(write_history_file(path, {text_entry(1)}, 0).error(), ChatHistoryError::NotRegularFile);
  EXPECT_EQ(fs::file_size(path), kMaxHistoryBytes + 1) << "left as it was";
}

TEST_F(HistoryFiles, LoadingKeepsTheNewestFiveHundredValidEntries) {
  fs::create_directories(chats);
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < 700; ++i) entries.push_back(entry_json(i, R"("text":"m",)"));
  // Among the newest: dropped ones (too long a text, text and file, neither) and kept ones.
  entries.push_back(entry_json(9000, R"("text":")" + std::string(4097, 'x') + R"(",)"));
  entries.push_back(entry_json(9001, R"("text":"a","file":{"name":"a","size":1},)"));
  entries.push_back(entry_json(9002, ""));
  entries.push_back(entry_json(9003, R"("file":{"name":"..","size":2},)"));
  entries.push_back(entry_json(9004, R"("text":")" + std::string(4096, 'y') + R"(",)"));
  // Of 705 entries three are invalid, leaving 702. Keeping the newest 500 drops ids 0 to 201, so
  // 202 comes first. Cutting before filtering would leave only 497. The unread count of 900 is
  // lowered to the 500 entries kept.
  put(path, history_json(entries, 900));
  const auto load = load_history_file(path);
  ASSERT_FALSE(load.unreadable);
  const auto& kept = load.history.entries;
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().id, id_of(202));
  EXPECT_EQ(kept[498].id, id_of(9003));
  EXPECT_EQ(kept.back().id, id_of(9004)) << "a text of exactly 4096 bytes stays";
  EXPECT_EQ(load.history.unread, 500u);
  // A file name that cleans to nothing shows the entry's id.
  EXPECT_EQ(kept[498].file->name, "datei-" + id_of(9003).to_string().substr(0, 6));

  put(path, history_json({entries[0]}, 3));
  EXPECT_EQ(load_history_file(path).history.unread, 1u);
}

TEST_F(HistoryFiles, AFileThisVersionCannotReadStaysUntouched) {
  fs::create_directories(chats);
  const std::string newer = history_json({entry_json(1, R"("text":"x",)")}, 0, 2);
  // A newer version, a missing version (read as 0) and bytes that are not JSON. All load as empty,
  // so only `unreadable` tells them from a missing file.
  for (const std::string& text : {newer, std::string("{}"), std::string("\xff\xfe")}) {
    put(path, text);
    const auto load = load_history_file(path);
    EXPECT_TRUE(load.unreadable) << text;
    EXPECT_TRUE(load.history.entries.empty());
    EXPECT_EQ(slurp(path), text);
  }
}

TEST_F(HistoryFiles, AFolderOrALinkInPlaceOfTheFileIsRefused) {
  fs::create_directories(path);
  EXPECT_TRUE(load_history_file(path).unreadable);
  EXPECT_EQ(write_history_file(path, {text_entry(1)}, 0).error(), ChatHistoryError::NotRegularFile);
  EXPECT_EQ(delete_history_file(path).error(), ChatHistoryError::NotRegularFile);
  EXPECT_TRUE(fs::is_directory(path));
  // The empty folder must go before a link can take its name.
  fs::remove(path);

  const fs::path target = dir_ / "elsewhere.json";
  // The target is a valid history, so the refusals below come from the link and not from the
  // content.
  put(target, history_json({}));
  fs::create_symlink(target, path);
  EXPECT_TRUE(load_history_file(path).unreadable);
  EXPECT_EQ(write_history_file(path, {text_entry(1)}, 0).error(), ChatHistoryError::NotRegularFile);
  EXPECT_EQ(delete_history_file(path).error(), ChatHistoryError::NotRegularFile);
  EXPECT_EQ(slurp(target), history_json({})) << "the link's target is never written";
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(HistoryFiles, AnOversizedHistoryShrinksByTenthsOfItsOldestEntries) {
  // 500 entries of about 9.5 kB: 450 still exceed 4 MiB, 405 fit.
  std::vector<Entry> entries;
  // Saving first keeps the newest 500 (ids 100 to 599), then drops a tenth at a time: 500, 450,
  // 405. The oldest one left is 600 - 405 = 195.
  for (std::size_t i = 0; i < 600; ++i) entries.push_back(text_entry(i, std::string(9500, 'z')));
  ASSERT_TRUE(write_history_file(path, entries, 3));
  const auto stored = read_history(slurp(path)).value();
  EXPECT_LE(fs::file_size(path), kMaxHistoryBytes);
  ASSERT_EQ(stored.entries.size(), 405u);
  EXPECT_EQ(stored.entries.front().id, id_of(195));
  EXPECT_EQ(stored.entries.back().id, id_of(599));
  std::size_t temporaries = 0;
  // Counts whatever lies beside the history file, so a leftover from saving would show.
  for (const auto& f : fs::directory_iterator(chats)) temporaries += f.path() != path;
  EXPECT_EQ(temporaries, 0u);
}

TEST_F(HistoryFiles, AReadBackThatDiffersIsReported) {
  ASSERT_TRUE(write_history_file(path, {text_entry(1)}, 0));
  // The hook passed as last argument runs after the new file is in place and before it is read
  // back. Here it swaps in a valid but empty history, so the comparison has to notice the content.
  auto tamper = [&] { put(path, history_json({})); };
  EXPECT_EQ(write_history_file(path, {text_entry(2)}, 0, tamper).error(),
            ChatHistoryError::NotConfirmed);
  // A missing file normally loads as an empty history without error, yet here it must still count
  // as not confirmed.
  auto remove = [&] { fs::remove(path); };
  EXPECT_EQ(write_history_file(path, {text_entry(2)}, 0, remove).error(),
            ChatHistoryError::NotConfirmed);
  EXPECT_EQ(text(ChatHistoryError::NotConfirmed),
            "Der gespeicherte Chatverlauf konnte nicht bestätigt werden.");
}

}  // namespace
}  // namespace qev::app::contact_chat
