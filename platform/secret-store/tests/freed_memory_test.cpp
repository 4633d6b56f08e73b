// Parsing the contact identity record leaves no copy of the seed in freed
// memory. This program's operator new and delete are the plain heap's, and
// every block released while a watch is set is searched before it goes back.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "freed_blocks.hpp"
#include "qev/secret_store/secrets.hpp"
#include "tavro/support/encoding.hpp"

namespace {

struct Needles {
  std::string_view text;   // the start of the seed text
  std::string_view bytes;  // the start of the decoded seed
};
std::atomic<const Needles*> g_needles{nullptr};
std::atomic<int> g_hits{0};

}  // namespace

void inspect_freed_block(const void* p, std::size_t size) noexcept {
  const Needles* needles = g_needles.load();
  if (!needles) return;
  const std::string_view block(static_cast<const char*>(p), size);
  if (block.find(needles->text) != std::string_view::npos ||
      block.find(needles->bytes) != std::string_view::npos)
    g_hits.fetch_add(1);
}

namespace qev::secret_store {
namespace {

// Counts the released blocks that hold a seed while it lives.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(const Needles& needles) {
    g_hits = 0;
    g_needles = &needles;
  }
  ~FreedMemoryWatch() { g_needles = nullptr; }
  int hits() const { return g_hits.load(); }
};

TEST(ContactIdentityRecordParse, LeavesNoCopyOfTheSeedInFreedMemory) {
  const crypto::SecretString seed = crypto::IdentityKey::generate().seed_text();
  const std::string seed_text(seed.view());
  const auto seed_bytes = tavro::support::base64_decode(seed_text);
  ASSERT_TRUE(seed_bytes);
  const std::string raw(seed_bytes->begin(), seed_bytes->end());
  const Needles needles{std::string_view(seed_text).substr(0, 12),
                        std::string_view(raw).substr(0, 12)};
  // The seed with its "/" escaped, when it has one.
  std::string escaped;
  for (char c : seed_text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);

  struct Case {
    std::string name;
    std::string stored;
    bool valid;
  };
  const Case cases[] = {
      {"object", R"({"version":1,"enabled":true,"seed":")" + seed_text + "\"}", true},
      {"array", R"([1,false,")" + seed_text + "\"]", true},
      {"escaped", R"({"seed":")" + escaped + R"(","enabled":true,"version":1})", true},
      {"unknown member with a copy",
       R"({"old":")" + seed_text + R"(","version":1,"enabled":true,"seed":")" + seed_text + "\"}",
       true},
      {"seed where a number belongs", R"({"version":")" + seed_text + "\"}", false},
      {"seed given twice",
       R"({"version":1,"enabled":true,"seed":")" + seed_text + R"(","seed":")" + seed_text + "\"}",
       false},
      {"version 2", R"({"version":2,"enabled":true,"seed":")" + seed_text + "\"}", false},
  };
  for (const auto& c : cases) {
    FreedMemoryWatch watch(needles);
    {
      auto parsed = ContactIdentityRecord::parse(c.stored);
      ASSERT_EQ(parsed.ok(), c.valid) << c.name;
      if (c.valid) EXPECT_TRUE(parsed.value().seed.view() == seed_text) << c.name;
    }
    EXPECT_EQ(watch.hits(), 0) << c.name;
  }

  // The watch sees what a careless copy leaves behind.
  FreedMemoryWatch watch(needles);
  { std::string copy = seed_text + " and more text than fits inline"; }
  EXPECT_GE(watch.hits(), 1);
}

}  // namespace
}  // namespace qev::secret_store
