// The seeds must stay valid packages, so that the fuzzers start deep inside the readers.
#include <gtest/gtest.h>

#include <filesystem>

#include "qev/meeting_package/package.hpp"
#include "../tests/zip_fixture.hpp"

namespace qev::meeting_package {
namespace {

TEST(FuzzSeedsTest, SeedsDecodeAndOpen) {
  const std::filesystem::path corpus = QEV_MEETING_PACKAGE_SEEDS;
  for (const auto& e : std::filesystem::directory_iterator(corpus / "manifest")) {
    auto m = decode_manifest(test::read_file(e.path()));
    EXPECT_TRUE(m.ok()) << e.path() << ": " << m.error().message;
  }
  for (const auto& e : std::filesystem::directory_iterator(corpus / "package")) {
    auto p = MeetingPackage::open(e.path());
    EXPECT_TRUE(p.ok()) << e.path() << ": " << (p.ok() ? "" : text(p.error().kind));
  }
}

}  // namespace
}  // namespace qev::meeting_package
