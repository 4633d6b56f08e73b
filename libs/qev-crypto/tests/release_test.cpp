// Secret bytes never reach freed heap memory: this program replaces the
// global allocation functions and looks into every buffer released while a
// test watches for a secret.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/crypto/identity.hpp"
#include "qev/crypto/secret.hpp"
#include "test_util.hpp"

namespace {

// Set only by the test thread while a watch is active.
std::vector<std::string_view>* g_needles = nullptr;
int g_found = 0;

// Any 8 bytes in a row of a secret count as a trace of it.
constexpr std::size_t kWindow = 8;

void inspect(const void* p, std::size_t size) {
  if (g_needles == nullptr || p == nullptr) return;
  const std::string_view freed(static_cast<const char*>(p), size);
  for (std::string_view needle : *g_needles)
    for (std::size_t i = 0; i + kWindow <= needle.size(); ++i)
      if (freed.find(needle.substr(i, kWindow)) != std::string_view::npos) {
        ++g_found;
        return;
      }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  if (p != nullptr) inspect(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  inspect(p, size);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace qev::crypto {
namespace {

// Counts the buffers that still held one of `needles` when they were freed.
// The tests keep their own copies of a secret in wiping containers or in
// static storage, so no stale copy can show up in a reused buffer.
template <class F>
int traces_left_by(std::initializer_list<std::string_view> needles, F&& action) {
  std::vector<std::string_view> list(needles);
  g_found = 0;
  g_needles = &list;
  action();
  g_needles = nullptr;
  return g_found;
}

const auto kSeed = test::hex_array<32>("8f3a61d20c9b47e5a1f6d83b20ce7794b51d0a6e3f28c9714be05d9a63f2c817");
const std::string_view kSeedBytes(reinterpret_cast<const char*>(kSeed.data()), kSeed.size());

// The seed text with one character replaced.
SecretString seed_text_with(std::string_view text, std::size_t at, char c) {
  std::string changed(text);
  changed[at] = c;
  return SecretString(std::move(changed));
}

TEST(Release, ContainersWipeTheirHeapBuffers) {
  EXPECT_EQ(traces_left_by({kSeedBytes}, [] { SecretBytes bytes{std::span<const std::uint8_t>(kSeed)}; }),
            0);
  EXPECT_EQ(traces_left_by({kSeedBytes}, [] {
              std::string twice;
              twice.reserve(2 * kSeedBytes.size());
              twice.append(kSeedBytes).append(kSeedBytes);
              SecretString text(std::move(twice));
              SecretString moved(std::move(text));
            }),
            0);
}

TEST(Release, SeedTextsLeaveNoTrace) {
  const auto key = IdentityKey::from_seed(kSeed);
  const SecretString text = key.seed_text();
  // The last data character with a spare bit set: refused while decoding.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const SecretString spare_bit =
      seed_text_with(text.view(), 42, kAlphabet[kAlphabet.find(text.view()[42]) ^ 1]);
  // No padding: 33 bytes, the seed among them, refused after decoding.
  const SecretString too_long = seed_text_with(text.view(), 43, 'A');

  for (const SecretString* input : {&text, &spare_bit, &too_long}) {
    SCOPED_TRACE(input->view());
    EXPECT_EQ(traces_left_by({kSeedBytes, text.view()},
                             [&] { (void)IdentityKey::from_seed_text(input->view()); }),
              0);
  }
  ASSERT_TRUE(IdentityKey::from_seed_text(text.view()));
  EXPECT_FALSE(IdentityKey::from_seed_text(spare_bit.view()));
  EXPECT_FALSE(IdentityKey::from_seed_text(too_long.view()));
  EXPECT_EQ(traces_left_by({kSeedBytes, text.view()}, [&] { (void)key.seed_text(); }), 0);
}

}  // namespace
}  // namespace qev::crypto
