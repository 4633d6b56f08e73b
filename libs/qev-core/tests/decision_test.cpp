/*
 * Pins the rules for decision entries: which ids, author names and body texts are accepted, which
 * error wins when several apply, and how an entry in a list is revised. The order of errors is
 * part of what is tested, so several inputs break two or three rules at once. A last test fixes
 * the wording, one name and one number of the room-memory errors.
 */
#include "qev/core/decision.hpp"

#include <gtest/gtest.h>

#include "qev/core/room_memory_error.hpp"

namespace qev::core {
namespace {

using E = DecisionError;
constexpr std::string_view kUuid = "123e4567-e89b-12d3-a456-426614174000";
constexpr std::string_view kPid = "0123456789abcdef0123456789abcdef";

TEST(DecisionText, BodyRules) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<E> error;
    std::string kept;
  };
  // Length is judged on the raw bytes: 4095 letters plus two spaces make 4097 and are refused,
  // although trimming would leave 4095. NEL (U+0085) is a C1 control, yet it is kept like tab,
  // while CSI (U+009B) from the same range is refused.
  const Case cases[] = {
      {"4096 bytes", std::string(4096, 'x'), std::nullopt, std::string(4096, 'x')},
      {"4097 bytes even when trimming would shorten", std::string(4095, 'x') + "  ",
       E::TextTooLong, ""},
      {"trimmed", "  ship it\n", std::nullopt, "ship it"},
      {"only white space", " \n \n", E::EmptyText, ""},
      {"tab and NEL inside kept", "a\tb\u0085c", std::nullopt, "a\tb\u0085c"},
      {"bell refused", "a\u0007b", E::ControlCharacter, ""},
      {"CSI refused", "a\u009bb", E::ControlCharacter, ""},
      {"control before emptiness", "\u0001", E::ControlCharacter, ""},
  };
  for (const auto& c : cases) {
    auto got = DecisionEntry::check_text(kUuid, c.text);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->first, kUuid) << c.name;
      EXPECT_EQ(got->second, c.kept) << c.name;
    }
  }
}

TEST(DecisionText, TokensAndNames) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case tokens[] = {
      {std::string(kUuid), true}, {std::string(kPid), true}, {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"", false}, {"a b", false}, {"a\u00a0b", false},
      {"a\u3000b", false}, {"a\u0085b", false}, {"a\u007fb", false},
  };
  // Each token is tried as the entry id and then as the author id, since both positions follow the
  // same rule: 1 to 128 bytes without white space or control characters, wide spaces such as
  // U+3000 included.
  for (const auto& c : tokens) {
    EXPECT_EQ(DecisionEntry::check_text(c.token, "x").ok(), c.ok) << c.token;
    auto made = DecisionEntry::make(kUuid, "x", c.token, "Ana", 1);
    EXPECT_EQ(made.ok(), c.ok) << c.token;
    if (!c.ok) {
      EXPECT_EQ(made.error(), E::InvalidToken) << c.token;
    }
  }
  EXPECT_TRUE(DecisionEntry::make(kUuid, "x", kPid, std::string(256, 'n'), 1).ok());
  EXPECT_TRUE(DecisionEntry::make(kUuid, "x", kPid, "", 1).ok());
  EXPECT_EQ(DecisionEntry::make(kUuid, "x", kPid, std::string(257, 'n'), 1).error(), E::InvalidName);
  EXPECT_EQ(DecisionEntry::make(kUuid, "x", kPid, "A\u0007", 1).error(), E::InvalidName);
  // Order: author id, name, then body text.
  EXPECT_EQ(DecisionEntry::make(kUuid, "", "bad id", std::string(300, 'n'), 1).error(),
            E::InvalidToken);
  EXPECT_EQ(DecisionEntry::make(kUuid, "", kPid, std::string(300, 'n'), 1).error(), E::InvalidName);

  // The body is trimmed, but the author name keeps its outer spaces.
  const auto entry = DecisionEntry::make(kUuid, "  Go live Monday ", kPid, " Ana ", 1700000000000);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry, (DecisionEntry{std::string(kUuid), "Go live Monday", std::string(kPid), " Ana ",
                                   1700000000000}));
}

TEST(DecisionList, Upsert) {
  std::vector<DecisionEntry> list;
  // The result has two layers: an error, or success holding an optional that is empty when no
  // entry was changed.
  EXPECT_FALSE(DecisionList::upsert(list, "a", "text")->has_value());
  list.push_back(*DecisionEntry::make("a", "one", kPid, "Ana", 1));
  list.push_back(*DecisionEntry::make("b", "two", kPid, "Ana", 2));
  list.push_back(*DecisionEntry::make("a", "three", kPid, "Ana", 3));

  auto changed = DecisionList::upsert(list, "a", " revised ");
  ASSERT_TRUE(changed.ok() && changed->has_value());
  EXPECT_EQ((*changed)->text, "revised");
  EXPECT_EQ(list[0].text, "revised");
  EXPECT_EQ(list[2].text, "three");  // only the first entry with the id

  // An unknown id and a text that trims to nothing both count as success without a change, whereas
  // check_text reports blank text as an error.
  const auto before = list;
  EXPECT_FALSE(DecisionList::upsert(list, "zz", "x")->has_value());
  EXPECT_FALSE(DecisionList::upsert(list, "a", " \n ")->has_value());
  EXPECT_EQ(list, before);
  EXPECT_EQ(DecisionList::upsert(list, "a b", "x").error(), E::InvalidToken);
  EXPECT_EQ(DecisionList::upsert(list, "a", std::string(4097, 'x')).error(), E::TextTooLong);
  EXPECT_EQ(DecisionList::upsert(list, "a", "\u0007").error(), E::ControlCharacter);

  // The size check comes first: with 1025 entries ListFull wins over the empty id and the bell. At
  // 1024 the call goes through; the entries are copies of list[1], so they all carry the id b.
  std::vector<DecisionEntry> full(1025, list[1]);
  EXPECT_EQ(DecisionList::upsert(full, "", "\u0007").error(), E::ListFull);
  full.pop_back();
  EXPECT_TRUE(DecisionList::upsert(full, "b", "ok").ok());
}

TEST(RoomMemoryError, TextsAndNames) {
  using R = RoomMemoryError;
  EXPECT_EQ(text(R::InvalidServer), "invalid room-memory server scope");
  EXPECT_EQ(text(R::InvalidDocument), "invalid room-memory document");
  EXPECT_EQ(text(R::UnsupportedVersion), "unsupported room-memory version");
  EXPECT_EQ(text(R::LimitExceeded), "room-memory limit exceeded");
  EXPECT_EQ(text(R::InvalidVisit), "invalid room-memory visit");
  EXPECT_EQ(text(R::StaleVisit), "room-memory visit predates the stored visit");
  EXPECT_EQ(text(R::UnknownPeerFields), "room-memory participant fields cannot be safely replaced");
  EXPECT_EQ(name(R::StaleVisit), "StaleVisit");
  // Pins the enumerator's number, so inserting another one before it fails here.
  EXPECT_EQ(static_cast<int>(R::UnknownPeerFields), 6);
}

}  // namespace
}  // namespace qev::core
