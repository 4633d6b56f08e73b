// One table of cases against both backends: the memory store and the Secret
// Service of a private, unlocked gnome-keyring on the test's session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "keyring.hpp"
#include "qev/secret_store/secrets.hpp"

namespace qev::secret_store {
namespace {

using testing::Keyring;

// One daemon serves the whole program. As a function-local static it is destroyed at normal exit,
// which stops the daemon.
Keyring& keyring() {
  static Keyring k;
  return k;
}

// The start is tried once and its result kept, so after a failure later tests fail at once instead
// of waiting again.
bool keyring_up() {
  static const bool up = keyring().start();
  return up;
}

// Holds a factory instead of a store, so that each test can build its own.
struct BackendCase {
  std::string name;
  std::function<std::unique_ptr<Backend>()> make;
};

// Gives "app.qev.test0.secrets", then "app.qev.test1.secrets" and so on. The tests share one
// daemon, and a reused name would show them records left by earlier ones.
std::string fresh_service() {
  static std::atomic<int> n{0};
  return "app.qev.test" + std::to_string(n++) + ".secrets";
}

// Runs each test once per backend, on a new store that starts without records.
class SecretsTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    // Memory cases need no daemon and run without one. The fatal failure keeps the test body from
    // running, where `secrets` would still be null.
    if (GetParam().name == "libsecret" && !keyring_up())
      GTEST_FAIL() << "gnome-keyring-daemon did not come up on the session bus";
    secrets = std::make_unique<Secrets>(GetParam().make());
  }
  std::string read(std::string_view key) {
    auto r = secrets->read_entry(key);
    EXPECT_TRUE(r.ok()) << key;
    if (!r.ok() || !r.value()) return "<none>";
    return std::string(r.value()->view());
  }
  std::unique_ptr<Secrets> secrets;
};

// The contacts record is there to show that replacing and deleting one key leaves another alone.
TEST_P(SecretsTest, RecordsAreWrittenReplacedAndDeleted) {
  EXPECT_EQ(read(kTurnCredentialKey), "<none>");
  // The umlauts check that text outside ASCII comes back byte for byte.
  ASSERT_TRUE(secrets->write_entry(kTurnCredentialKey, "alice:pässwörd").ok());
  ASSERT_TRUE(secrets->write_entry(kContactsKey, "[]").ok());
  EXPECT_EQ(read(kTurnCredentialKey), "alice:pässwörd");
  ASSERT_TRUE(secrets->write_entry(kTurnCredentialKey, "bob:other").ok());
  EXPECT_EQ(read(kTurnCredentialKey), "bob:other");
  EXPECT_EQ(read(kContactsKey), "[]");
  ASSERT_TRUE(secrets->write_entry(kTurnCredentialKey, "").ok());  // empty deletes
  EXPECT_EQ(read(kTurnCredentialKey), "<none>");
  EXPECT_TRUE(secrets->write_entry(kTurnCredentialKey, "").ok());  // deleting nothing succeeds
  EXPECT_EQ(read(kContactsKey), "[]");
}

TEST_P(SecretsTest, PersonalRoomIsCreatedOnceAndAnInvalidOneIsKept) {
  PersonalRoomRecord room(*secrets);
  auto none = room.load();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  auto first = room.get_or_create();
  ASSERT_TRUE(first.ok());
  // The record holds the plain text of the code, with nothing wrapped around it.
  EXPECT_EQ(read(kPersonalRoomKey), first.value().str());
  auto again = room.get_or_create();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());

  // write_entry() does not look at the content, which lets the test plant a record that the room
  // code cannot parse.
  ASSERT_TRUE(secrets->write_entry(kPersonalRoomKey, "not a code").ok());
  // The list holds the error of each call. A call that wrongly succeeds is entered as
  // AccessFailed, whose sentence differs from the expected one, so the comparison fails.
  for (auto r :
       {room.load().ok() ? SecretStoreError::AccessFailed : room.load().error(),
        room.get_or_create().ok() ? SecretStoreError::AccessFailed : room.get_or_create().error()})
    EXPECT_EQ(text(r),
              "Der gespeicherte persönliche Raum ist ungültig. Der Eintrag bleibt unverändert.");
  EXPECT_EQ(read(kPersonalRoomKey), "not a code");
}

// Goes through the switch from no record to on, off and on again, and follows one public key
// through all of it.
TEST_P(SecretsTest, ContactIdentityIsCreatedSwitchedAndKept) {
  ContactIdentityRecord record(*secrets);
  ASSERT_TRUE(record.set_enabled(false).ok());  // nothing to switch off: writes nothing
  EXPECT_EQ(read(kContactIdentityKey), "<none>");
  auto none = record.load();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  ASSERT_TRUE(record.set_enabled(true).ok());
  auto on = record.load();
  ASSERT_TRUE(on.ok());
  ASSERT_TRUE(on.value());
  const std::string handle((*on.value())->public_key().view());
  EXPECT_TRUE(record.matches(handle));
  EXPECT_FALSE(record.matches(handle + "x"));

  ASSERT_TRUE(record.set_enabled(false).ok());
  auto off = record.load();
  ASSERT_TRUE(off.ok());
  // Switched off, the identity loads as an empty optional, just like a missing record. Only
  // matches() still tells the two apart.
  EXPECT_FALSE(off.value());
  EXPECT_TRUE(record.matches(handle));  // the seed stays while switched off

  ASSERT_TRUE(record.set_enabled(true).ok());
  auto back = record.load();
  ASSERT_TRUE(back.ok() && back.value());
  // The same public key as before shows that switching on again reuses the kept seed and does not
  // generate a new one.
  EXPECT_EQ((*back.value())->public_key().view(), handle);
}

// Each record is written raw and then loaded. A refused one must also withstand set_enabled() and
// matches() without being changed.
TEST_P(SecretsTest, InvalidContactIdentityRecordsAreRefusedAndKept) {
  // The text is copied within this one statement, before the temporaries that own it are
  // destroyed.
  const std::string seed = crypto::IdentityKey::generate().seed_text().view().data();
  struct Case {
    std::string name;
    std::string stored;
    bool valid;
  };
  // The closing brace is left off so that the size cases can put spaces in front of it.
  const std::string object = R"({"version":1,"enabled":true,"seed":")" + seed + "\"";
  // With a 44-character seed the object text is 81 bytes long, so the padding is 1024 - 81 - 1 =
  // 942 spaces. The closing brace brings it to 1024; the case with one more space has 1025 and is
  // refused.
  const std::string padding(1024 - object.size() - 1, ' ');
  // Both forms are accepted: named members, and an array in the order version, enabled, seed. Most
  // refused cases differ from the valid object in one point, so a failure points at a single rule.
  const Case cases[] = {
      {"object", R"({"version":1,"enabled":true,"seed":")" + seed + "\"}", true},
      {"array", R"([1,true,")" + seed + "\"]", true},
      {"1024 bytes", object + padding + "}", true},
      {"1025 bytes", object + padding + " }", false},
      {"version 2", R"({"version":2,"enabled":true,"seed":")" + seed + "\"}", false},
      {"43-character seed", R"({"version":1,"enabled":true,"seed":")" + seed.substr(1) + "\"}",
       false},
      {"seed not base64", R"({"version":1,"enabled":true,"seed":")" + std::string(44, '!') + "\"}",
       false},
      {"enabled not a flag", R"({"version":1,"enabled":1,"seed":")" + seed + "\"}", false},
      {"not JSON", "{", false},
  };
  ContactIdentityRecord record(*secrets);
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets->write_entry(kContactIdentityKey, c.stored).ok()) << c.name;
    auto loaded = record.load();
    EXPECT_EQ(loaded.ok(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(text(loaded.error()),
                "Die gespeicherte Kontaktidentität ist ungültig oder neuer. Der Eintrag bleibt "
                "unverändert.")
          << c.name;
      // Switching on must not repair the record by writing a new identity, as that would lose a
      // seed which a newer version might still read.
      EXPECT_FALSE(record.set_enabled(true).ok()) << c.name;
      EXPECT_FALSE(record.matches("anything")) << c.name;
      EXPECT_EQ(read(kContactIdentityKey), c.stored) << c.name;
    }
  }
}

// Follows one generation number: the snapshot holds g, the exclusive operation raises it to g + 1,
// and from then on only a snapshot taken later can update.
TEST_P(SecretsTest, ASnapshotTakenBeforeAnExclusiveOperationCannotUpdate) {
  ASSERT_TRUE(secrets->write_entry(kTurnCredentialKey, "turn-secret").ok());
  auto snap = secrets->snapshot();
  ASSERT_TRUE(snap.ok());
  ASSERT_TRUE(snap.value().turn_credential);
  EXPECT_EQ(snap.value().turn_credential->view(), "turn-secret");
  EXPECT_FALSE(snap.value().identity);
  {
    // The block ends the returned lock. Were it still held, begin_exclusive() below would report
    // ContactsBusy.
    auto fresh = secrets->lock_for_update(snap.value().generation);
    EXPECT_TRUE(fresh.ok());
  }
  {
    auto exclusive = secrets->begin_exclusive();
    ASSERT_TRUE(exclusive.ok());
    // The first call has already released the mutex, so it is the busy flag that refuses this one.
    EXPECT_EQ(secrets->begin_exclusive().error(), SecretStoreError::ContactsBusy);
    EXPECT_EQ(text(secrets->snapshot().error()),
              "Auf die Kontaktdaten wird gerade zugegriffen. Bitte danach erneut versuchen.");
  }
  // The exclusive operation is over by now, so only the outdated generation can cause this
  // refusal.
  EXPECT_EQ(secrets->lock_for_update(snap.value().generation).error(),
            SecretStoreError::ContactsBusy);
  auto later = secrets->snapshot();
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(secrets->lock_for_update(later.value().generation).ok());
  {
    std::lock_guard held(secrets->contacts_lock());
    EXPECT_EQ(secrets->begin_exclusive().error(), SecretStoreError::ContactsBusy);
  }
}

// The libsecret factory calls fresh_service() when a test builds its store, not at registration,
// so every test gets its own service name. The last argument puts the backend's name into the test
// name.
INSTANTIATE_TEST_SUITE_P(
    Backends, SecretsTest,
    ::testing::Values(BackendCase{"memory", [] { return make_memory_backend(); }},
                      BackendCase{"libsecret",
                                  [] { return make_libsecret_backend(fresh_service()); }}),
    [](const auto& info) { return info.param.name; });

TEST(SecretStoreChoice, OnlyMemoryOrUnsetAreAccepted) {
  const std::string_view misconfigured =
      "QEV_SECRET_STORE muss für Tests auf memory stehen oder für den System-Schlüsselbund "
      "ungesetzt "
      "sein.";
  // The comparison is exact: case, a trailing space and the empty text all count as wrong, and so
  // does a byte that is not valid UTF-8.
  for (std::string_view value : {"Memory", "memory ", "", "file", "\xff"}) {
    auto chosen = choose_backend(value, "app.qev.desktop");
    ASSERT_FALSE(chosen.ok()) << value;
    EXPECT_EQ(text(chosen.error()), misconfigured);
  }
  auto memory = choose_backend("memory", "app.qev.desktop");
  ASSERT_TRUE(memory.ok());
  auto empty = memory.value()->read_entry(kPersonalRoomKey);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value());
  // This passes without a keyring, because building the libsecret store does not contact the
  // service.
  EXPECT_TRUE(choose_backend(std::nullopt, "app.qev.desktop").ok());
}

// Works on the libsecret store directly, outside the fixture, because it needs several stores on
// the same daemon at once.
TEST(SecretStoreChoice, ServicesKeepTheirRecordsApartAndFindThemAgain) {
  // Nothing else starts the daemon for this test when it runs alone.
  ASSERT_TRUE(keyring_up());
  const std::string service = fresh_service();
  auto a = make_libsecret_backend(service);
  auto b = make_libsecret_backend(fresh_service());
  ASSERT_TRUE(a->write_entry(kTurnCredentialKey, "only-a").ok());
  auto in_b = b->read_entry(kTurnCredentialKey);
  ASSERT_TRUE(in_b.ok());
  EXPECT_FALSE(in_b.value());
  // A later run (a new store for the same service) finds the record again.
  auto again = make_libsecret_backend(service)->read_entry(kTurnCredentialKey);
  ASSERT_TRUE(again.ok() && again.value());
  EXPECT_EQ(again.value()->view(), "only-a");
}

}  // namespace
}  // namespace qev::secret_store
