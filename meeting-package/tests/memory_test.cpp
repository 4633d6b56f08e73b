// Peak heap while a package of a full-size manifest opens, counted by this
// program's operator new: the shapes that take the most memory per byte of
// text (many tiny records, many tiny strings) stay within four times the cap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "manifest_fixture.hpp"
#include "qev/meeting_package/package.hpp"
#include "zip_fixture.hpp"

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}

namespace qev::meeting_package {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBound = 64 * kMiB;

// The fixture's manifest (with an empty "contextItems" list) with `head`,
// copies of `element` joined by "," and `tail` put right after `anchor`, as
// many copies as the cap leaves room for.
std::string full_manifest(std::string_view anchor, std::string_view element,
                          std::string_view head = "", std::string_view tail = "") {
  std::string m =
      test::manifest_json("0f8fad5b-d9cb-469f-a165-70867728950e", R"(,"contextItems":[])");
  const std::size_t at = m.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  const std::size_t room = kManifestLimit - m.size() - head.size() - tail.size();
  std::string fill(head);
  fill.reserve(room + head.size() + tail.size());
  for (std::size_t n = 0; (fill.size() - head.size()) + element.size() + 1 <= room; ++n) {
    if (n > 0) fill += ',';
    fill += element;
  }
  fill += tail;
  m.insert(at + anchor.size(), fill);
  return m;
}

template <class F>
std::size_t peak_of(F&& f) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  f();
  return g_peak.load() - before;
}

class ManifestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The peak of opening the manifest as a package, above what was live before.
  std::size_t open_peak(const std::string& name, const std::string& manifest, bool zip = false) {
    EXPECT_LE(manifest.size(), kManifestLimit);
    fs::path package = dir_ / name;
    if (zip) {
      test::write_zip(package, {{"manifest.json", manifest}});
    } else {
      fs::create_directories(package);
      test::write_file(package / "manifest.json", manifest);
    }
    const std::size_t peak = peak_of([&] {
      auto r = MeetingPackage::open(package);
      EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : text(r.error().kind));
    });
    std::printf("%s: %.1f MiB of text, opening peaks at %.1f MiB\n", name.c_str(),
                static_cast<double>(manifest.size()) / kMiB, static_cast<double>(peak) / kMiB);
    return peak;
  }
  fs::path dir_;
};

TEST_F(ManifestMemory, AFullManifestOpensWithinFourTimesTheCap) {
  const struct {
    std::string name;
    std::string manifest;
  } shapes[] = {
      {"words",
       full_manifest(R"("transcript":[)", R"(["",0,0])",
                     R"({"speakerLabel":"s","startMs":0,"endMs":0,"text":"","words":[)", "]}")},
      {"segments", full_manifest(R"("transcript":[)", R"(["",0,0,""])")},
      {"attendees", full_manifest(R"("attendees":[)", R"("")")},
      {"context items", full_manifest(R"("contextItems":[)", R"(["text",0,"",null,""])")},
      {"one long title", full_manifest(R"("title":"Weekly)", std::string(1023, 'x'))},
  };
  for (const auto& s : shapes) EXPECT_LT(open_peak(s.name, s.manifest), kBound) << s.name;
  // An archive reads its entry into a buffer of the declared size.
  EXPECT_LT(open_peak("attendees.zip", shapes[2].manifest, true), kBound);
}

}  // namespace
}  // namespace qev::meeting_package
