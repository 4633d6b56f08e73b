/*
 * Exercises the stored contact list at two levels: JSON text handed straight to
 * `ContactsRecord::decode`, and changes made through a record over an in-memory secret store. The
 * decode tests build their text by plain concatenation, so one case can bend a single detail and
 * leave the rest valid. The operation tests read the raw stored string back, which shows both what
 * a change wrote and that a refused one wrote nothing. Invite codes and most ids are generated on
 * each run, so expectations are built from the generated values. The last test covers pasted
 * invitations, which are parsed without any store.
 */
#include "qev/app/contacts/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "qev/app/contacts/input.hpp"

namespace qev::app::contacts {
namespace {

using secret_store::Secrets;

// Each call generates a fresh code, so a test that needs the same one again must keep the value.
core::InviteCode code() {
  return core::InviteCode::generate().value();
}
// Equal fills give equal handles, so a test can call `handle(1)` again to compare instead of
// keeping the first one.
core::PublicKeyHandle handle(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return core::PublicKeyHandle::encode(key);
}
// The prefix `a1_` and 32 hex digits: `0f` followed by thirty times `a`, 35 characters in all.
const std::string kSeed = "a1_0f" + std::string(30, 'a');

// `extra` lands in front of `id` and must bring its own trailing comma: `"note":1,` gives
// `{"note":1,"id":...`. Nothing is escaped, so a quote inside an argument would end its string
// early.
std::string entry(std::string_view id, std::string_view name, std::string_view code,
                  std::string_view extra = "") {
  return std::string("{") + std::string(extra) + "\"id\":\"" + std::string(id) + "\",\"name\":\"" +
         std::string(name) + "\",\"code\":\"" + std::string(code) + "\"}";
}
// `entries` is raw text with its commas already in place; an empty string gives `"contacts":[]`.
std::string record(int version, const std::string& entries) {
  return "{\"version\":" + std::to_string(version) + ",\"contacts\":[" + entries + "]}";
}

// The version decides which optional keys an entry may carry: none in 1, `identity` from 2,
// `ovidra_seed` from 3 and only next to an identity. Versions 0 and 4 are refused whole.
TEST(ContactsDecode, AcceptsWhatEachVersionAllowsAndRefusesTheRest) {
  const auto c1 = code().str(), c2 = code().str();
  const auto h1 = handle(1).str(), h2 = handle(2).str();
  const std::string id1 = "0b8f6c52-6a0e-4f1e-9d25-1c7f0e2a4b11";
  const std::string id2 = "7d4e2f10-3b5c-4a6d-8e9f-0a1b2c3d4e5f";
  const std::string ident = "\"identity\":\"" + h1 + "\",";
  const std::string seed = "\"ovidra_seed\":\"" + kSeed + "\",";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Apart from the versions, the table pins that unknown or repeated keys are refused at both
  // levels, that ids must already be lower-case and hyphenated, and that id, code and identity are
  // each unique in the list. A null optional counts as absent. Arrays may stand in for objects at
  // the root and in an entry, but an entry array needs all five places, so leaving one out is
  // refused instead of read as null.
  const Case cases[] = {
      {"v1 plain", record(1, entry(id1, "Ada", c1)), true},
      {"v1 identity", record(1, entry(id1, "Ada", c1, ident)), false},
      {"v2 identity", record(2, entry(id1, "Ada", c1, ident)), true},
      {"v2 seed", record(2, entry(id1, "Ada", c1, seed + ident)), false},
      {"v3 seed and identity", record(3, entry(id1, "Ada", c1, seed + ident)), true},
      {"v3 seed without identity", record(3, entry(id1, "Ada", c1, seed)), false},
      {"v3 nulls", record(3, entry(id1, "Ada", c1, "\"ovidra_seed\":null,\"identity\":null,")),
       true},
      {"v4", record(4, entry(id1, "Ada", c1)), false},
      {"v0", record(0, entry(id1, "Ada", c1)), false},
      {"extra key", record(3, entry(id1, "Ada", c1, "\"note\":1,")), false},
      {"extra root key", "{\"version\":3,\"contacts\":[],\"x\":1}", false},
      {"repeated key", record(3, entry(id1, "Ada", c1, "\"name\":\"Bo\",")), false},
      {"repeated root key", "{\"version\":3,\"version\":3,\"contacts\":[]}", false},
      {"upper-case id", record(3, entry("0B8F6C52-6A0E-4F1E-9D25-1C7F0E2A4B11", "Ada", c1)), false},
      {"braced id", record(3, entry("{" + id1 + "}", "Ada", c1)), false},
      {"no id", record(3, "{\"name\":\"Ada\",\"code\":\"" + c1 + "\"}"), false},
      {"grouped code", record(3, entry(id1, "Ada", core::InviteCode::format_grouped(c1))), true},
      {"bad code", record(3, entry(id1, "Ada", "ABCD")), false},
      {"empty name", record(3, entry(id1, "", c1)), false},
      {"untrimmed name", record(3, entry(id1, " Ada", c1)), false},
      {"bad identity", record(3, entry(id1, "Ada", c1, "\"identity\":\"abc\",")), false},
      {"bad seed", record(3, entry(id1, "Ada", c1, "\"ovidra_seed\":\"a1_XY\"," + ident)), false},
      {"same id", record(3, entry(id1, "Ada", c1) + "," + entry(id1, "Bo", c2)), false},
      {"same code", record(3, entry(id1, "Ada", c1) + "," + entry(id2, "Bo", c1)), false},
      {"same identity", record(3, entry(id1, "Ada", c1, ident) + "," + entry(id2, "Bo", c2, ident)),
       false},
      {"two contacts",
       record(3, entry(id1, "Ada", c1, ident) + "," +
                     entry(id2, "Bo", c2, "\"identity\":\"" + h2 + "\",")),
       true},
      {"root array", "[3,[" + entry(id1, "Ada", c1) + "]]", true},
      {"entry array",
       "[3,[[\"" + kSeed + "\",\"" + h1 + "\",\"" + id1 + "\",\"Ada\",\"" + c1 + "\"]]]", true},
      {"entry array of four", "[3,[[null,\"" + id1 + "\",\"Ada\",\"" + c1 + "\"]]]", false},
      {"trailing space", record(3, "") + " \n", true},
      {"trailing text", record(3, "") + "x", false},
      {"contacts null", "{\"version\":3,\"contacts\":null}", false},
  };
  for (const auto& c : cases) {
    auto list = ContactsRecord::decode(c.text);
    EXPECT_EQ(list.ok(), c.ok) << c.name;
    // The second condition keeps a case that decoded against expectation from being asked for an
    // error it does not have; the line above has already reported it.
    if (!c.ok && !list.ok()) EXPECT_EQ(list.error(), SecretStoreError::ContactsInvalid) << c.name;
  }
  // The code is kept in the form its parser answers.
  EXPECT_EQ(
      ContactsRecord::decode(record(3, entry(id1, "Ada", core::InviteCode::format_grouped(c1))))
          ->at(0)
          .code.str(),
      c1);
  // An entry array is read by position: seed, identity, id, name, code. The checks below would
  // notice two places being swapped.
  auto seeded = ContactsRecord::decode("[3,[[\"" + kSeed + "\",\"" + h1 + "\",\"" + id1 +
                                       "\",\"Ada\",\"" + c1 + "\"]]]");
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(seeded->at(0).ovidra_seed->str(), kSeed);
  EXPECT_EQ(seeded->at(0).identity, handle(1));
  EXPECT_EQ(seeded->at(0).code.str(), c1);
}

// Every entry gets its own id and code. Repeated ones would be refused as duplicates, and the
// count test would then fail or pass for the wrong reason.
std::string many(std::size_t n) {
  std::string entries;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) entries += ",";
    entries += entry(new_contact_id(), "C" + std::to_string(i), code().str());
  }
  return record(3, entries);
}

// Both limits are inclusive: 64 contacts and exactly `kMaxContactsText` characters still decode,
// one more of either does not.
TEST(ContactsDecode, BoundsTheTextAndTheCount) {
  EXPECT_TRUE(ContactsRecord::decode(many(64)).ok());
  EXPECT_FALSE(ContactsRecord::decode(many(65)).ok());
  const std::string base = record(3, "");
  // Trailing spaces are valid, so the padding changes nothing but the length. The base is 27
  // characters long, which leaves `kMaxContactsText - 27` spaces.
  const std::string at_limit = base + std::string(kMaxContactsText - base.size(), ' ');
  EXPECT_TRUE(ContactsRecord::decode(at_limit).ok());
  EXPECT_FALSE(ContactsRecord::decode(at_limit + " ").ok());
}

// Ids from outside may come in any of these four forms, while `decode` refuses the upper-case and
// braced ones in stored text. Input therefore has to be normalised before it is compared with a
// stored id.
TEST(ContactIds, EveryUuidFormNormalisesToLowerHyphenated) {
  const std::string want = "0b8f6c52-6a0e-4f1e-9d25-1c7f0e2a4b11";
  for (std::string_view form :
       {"0b8f6c52-6a0e-4f1e-9d25-1c7f0e2a4b11", "0B8F6C526A0E4F1E9D251C7F0E2A4B11",
        "{0B8F6C52-6A0E-4F1E-9D25-1C7F0E2A4B11}", "urn:uuid:0b8f6c52-6a0e-4f1e-9d25-1c7f0e2a4b11"})
    EXPECT_EQ(normalize_contact_id(form), want) << form;
  EXPECT_EQ(normalize_contact_id("0b8f6c52-6a0e-4f1e-9d25"), std::nullopt);
  // 32 hex digits and four hyphens.
  EXPECT_EQ(normalize_contact_id(new_contact_id()).value().size(), 36u);
}

// `record` is built from `secrets`, and members are initialised in the order of declaration, so
// `secrets` has to stay first.
struct Store {
  Secrets secrets{secret_store::make_memory_backend()};
  ContactsRecord record{secrets};
  // A failed read and a missing entry both come back as an empty string.
  std::string stored() {
    auto text = secrets.read_entry(secret_store::kContactsKey);
    return text.ok() && text.value() ? std::string(text.value()->view()) : std::string();
  }
};

TEST(ContactsRecordOps, SavesTheCompactFormAndReadsItBack) {
  Store s;
  EXPECT_TRUE(s.record.load()->empty());
  const auto c = code();
  // The surrounding spaces and the right-to-left override U+202E are dropped from the name before
  // it is stored.
  auto list =
      s.record.remember("  Ada\u202e ", c, handle(1), core::OvidraIdentity::parse(kSeed).value());
  ASSERT_TRUE(list.ok());
  const auto& ada = list->at(0);
  EXPECT_EQ(ada.name, "Ada");
  // The whole text is compared, so this also fixes the order of the keys and the absence of
  // spaces.
  EXPECT_EQ(s.stored(), "{\"version\":3,\"contacts\":[{\"ovidra_seed\":\"" + kSeed +
                            "\",\"identity\":\"" + handle(1).str() + "\",\"id\":\"" + ada.id +
                            "\",\"name\":\"Ada\",\"code\":\"" + c.str() + "\"}]}");
  // An empty name is replaced by `Kontakt` here, though `decode` refuses one in stored text. The
  // absent seed and identity are left out of the entry, not written as null.
  ASSERT_TRUE(s.record.add("", code(), std::nullopt).ok());
  const auto text = s.stored();
  EXPECT_NE(text.find("\"name\":\"Kontakt\",\"code\""), std::string::npos);
  EXPECT_EQ(text.find("\"identity\":null"), std::string::npos);
  EXPECT_EQ(s.record.load().value(), ContactsRecord::decode(text).value());
  EXPECT_EQ(s.record.get(ada.id)->code, c);
  // `get` looks for the id exactly as given, so the braced form finds nothing.
  EXPECT_EQ(s.record.get("{" + ada.id + "}").error(), SecretStoreError::ContactGone);
}

TEST(ContactsRecordOps, RefusalsLeaveTheEntryAsItWas) {
  Store s;
  const auto own_room = secret_store::PersonalRoomRecord(s.secrets).get_or_create().value();
  // The own identity has to be switched on before the load below, which expects to find a key.
  ASSERT_TRUE(secret_store::ContactIdentityRecord(s.secrets).set_enabled(true).ok());
  const auto own_key = secret_store::ContactIdentityRecord(s.secrets).load().value().value();
  const auto own_handle = core::PublicKeyHandle::parse(own_key->public_key().view()).value();
  const auto stored_code = code();
  ASSERT_TRUE(s.record.add("Ada", stored_code, handle(1)).ok());
  // Taken once Ada is stored, so the later comparisons run against a real entry and not an empty
  // string.
  const auto before = s.stored();
  struct Case {
    std::string name;
    core::InviteCode code;
    std::optional<core::PublicKeyHandle> identity;
    SecretStoreError want;
  };
  const Case cases[] = {
      {"own code", own_room, std::nullopt, SecretStoreError::OwnDoor},
      {"own identity", code(), own_handle, SecretStoreError::OwnDoor},
      {"same code", stored_code, std::nullopt, SecretStoreError::DoorAlreadyContact},
      {"same identity", code(), handle(1), SecretStoreError::DoorAlreadyContact},
  };
  for (const auto& c : cases) {
    auto added = s.record.add("Bo", c.code, c.identity);
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error(), c.want) << c.name;
    EXPECT_EQ(s.stored(), before) << c.name;
  }
  // The own room is refused even when it comes with a foreign identity, and below the own identity
  // even with a fresh code.
  EXPECT_EQ(s.record.remember("Bo", own_room, handle(9), std::nullopt).error(),
            SecretStoreError::OwnDoor);
  EXPECT_EQ(s.record.remember("Bo", code(), own_handle, std::nullopt).error(),
            SecretStoreError::OwnDoor);
  // A known identity under a different code is a duplicate, whereas `remember` accepts the same
  // code and identity together.
  EXPECT_EQ(s.record.remember("Bo", code(), handle(1), std::nullopt).error(),
            SecretStoreError::DoorAlreadyContact);
  EXPECT_EQ(s.record.remove("7d4e2f10-3b5c-4a6d-8e9f-0a1b2c3d4e5f").error(),
            SecretStoreError::ContactGone);
  EXPECT_EQ(s.stored(), before);

  // A stored text that does not read blocks every change.
  ASSERT_TRUE(s.secrets.write_entry(secret_store::kContactsKey, record(4, "")).ok());
  EXPECT_EQ(s.record.add("Bo", code(), std::nullopt).error(), SecretStoreError::ContactsInvalid);
  // The unreadable text stays in place; it is not replaced by a new list holding only Bo.
  EXPECT_EQ(s.stored(), record(4, ""));
}

// On a full list a known code still answers `DoorAlreadyContact`; with the two tests in the other
// order it would answer `TooManyContacts`.
TEST(ContactsRecordOps, TheLimitComesAfterTheDuplicateTest) {
  Store s;
  const auto first = code();
  ASSERT_TRUE(s.record.add("A", first, std::nullopt).ok());
  // Starts at 1 because "A" is already stored: 1 + 63 = 64.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(s.record.add("C", code(), std::nullopt).ok());
  EXPECT_EQ(s.record.add("D", code(), std::nullopt).error(), SecretStoreError::TooManyContacts);
  EXPECT_EQ(s.record.add("D", first, std::nullopt).error(), SecretStoreError::DoorAlreadyContact);
  EXPECT_EQ(s.record.remember("D", code(), handle(3), std::nullopt).error(),
            SecretStoreError::TooManyContacts);
  EXPECT_EQ(s.record.load()->size(), 64u);
  // A contact without identity is completed in place even with a full list.
  auto completed = s.record.remember("Other", first, handle(3), std::nullopt);
  ASSERT_TRUE(completed.ok());
  // The contact keeps its place and its first name; the name passed to `remember` is ignored.
  EXPECT_EQ(completed->at(0).name, "A");
  EXPECT_EQ(completed->at(0).identity, handle(3));
}

// For a known code and identity, `remember` changes the entry only when it brings a new seed. A
// different name alone leaves the stored text as it was.
TEST(ContactsRecordOps, RememberStoresANewSeedAndOtherwiseWritesNothing) {
  Store s;
  const auto c = code();
  ASSERT_TRUE(s.record.remember("Ada", c, handle(1), std::nullopt).ok());
  const auto plain = s.stored();
  ASSERT_TRUE(s.record.remember("Renamed", c, handle(1), std::nullopt).ok());
  EXPECT_EQ(s.stored(), plain);
  const auto seed = core::OvidraIdentity::parse(kSeed).value();
  auto seeded = s.record.remember("Renamed", c, handle(1), seed);
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(seeded->at(0).ovidra_seed, seed);
  EXPECT_EQ(seeded->at(0).name, "Ada");
  auto removed = s.record.remove(seeded->at(0).id);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->empty());
  // Removing the last contact leaves a record with an empty list, not a missing entry.
  EXPECT_EQ(s.stored(), record(3, ""));
}

TEST(ContactInputs, ReadTheCodeAndTheIdentityOfAPastedInvitation) {
  const auto c = code();
  const auto h = handle(7).str();
  const std::string link = "qev://room/" + c.grouped();
  struct Case {
    std::string input;
    bool ok;
    bool identity;
  };
  // The link is found inside running text, after a no-break space and up to the line break. A
  // fragment such as `#con` is ignored and the code still counts, but once it reads `#contact` a
  // missing or damaged handle refuses the whole input.
  const Case cases[] = {
      {c.str(), true, false},
      {"Komm in meinen Raum:\u00a0" + link + "#contact=" + h + "\nbis gleich", true, true},
      {link, true, false},
      {link + "#con", true, false},
      {link + "#contact=", false, false},
      {link + "#contact", false, false},
      {link + "#contact=" + h.substr(1), false, false},
      {"kein code", false, false},
  };
  for (const auto& k : cases) {
    auto parsed = parse_contact_input(k.input);
    ASSERT_EQ(parsed.ok(), k.ok) << k.input;
    if (!k.ok) continue;
    EXPECT_EQ(parsed->code, c) << k.input;
    EXPECT_EQ(parsed->identity.has_value(), k.identity) << k.input;
    if (k.identity) EXPECT_EQ(parsed->identity->str(), h);
  }
  EXPECT_EQ(parse_contact_input(link + "#contact").error(), kContactIdentityInvalid);
}

}  // namespace
}  // namespace qev::app::contacts
