// Reading and writing the stored contact list leaves no copy of a room code
// in freed memory. This program's operator new and delete are the plain
// heap's, and every block released while a watch is set is searched first.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "freed_blocks.hpp"
#include "qev/app/contacts/record.hpp"

namespace {

std::atomic<const std::string*> g_needle{nullptr};
std::atomic<int> g_hits{0};

}  // namespace

void inspect_freed_block(const void* p, std::size_t size) noexcept {
  const std::string* needle = g_needle.load();
  if (!needle) return;
  if (std::string_view(static_cast<const char*>(p), size).find(*needle) != std::string_view::npos)
    g_hits.fetch_add(1);
}

namespace qev::app::contacts {
namespace {

TEST(ContactsRecordMemory, LeavesNoCopyOfACodeInFreedMemory) {
  const auto code = core::InviteCode::generate().value();
  const std::string needle = code.str().substr(0, 12);
  const std::string good =
      "{\"version\":3,\"contacts\":[{\"id\":\"0b8f6c52-6a0e-4f1e-9d25-"
      "1c7f0e2a4b11\",\"name\":\"Ada\",\"code\":\"" +
      code.str() + "\"}]}";
  const std::string refused = good.substr(0, good.size() - 2) + ",\"x\":1}]}";
  g_hits = 0;
  g_needle = &needle;
  {
    auto list = ContactsRecord::decode(good);
    ASSERT_TRUE(list.ok());
    auto text = ContactsRecord::encode(list.value());
    ASSERT_TRUE(text.ok());
    EXPECT_FALSE(ContactsRecord::decode(refused).ok());
  }
  g_needle = nullptr;
  EXPECT_EQ(g_hits.load(), 0);
}

}  // namespace
}  // namespace qev::app::contacts
