/*
 * Checks how named window sizes pass between JSON text, a `SizeMap` in memory and a file on disk.
 * Parsing runs from a table of inputs, formatting is compared with exact strings, and the disk
 * tests work in a temporary folder whose name carries the process id, so that test processes
 * running at once do not share files.
 */
#include "tavro/support/size_map.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace ts = tavro::support;

namespace {

TEST(SizeMap, Reading) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::optional<ts::SizeMap> want;
    // Read only when `want` is empty; rows that expect a map leave it at the default.
    ts::IoErrorKind kind = ts::IoErrorKind::Other;
  };
  // Input that stops too early gives UnexpectedEof, complete but unfitting input InvalidData. At
  // the ends of the double range, 1e400 overflows and is refused, while 1e-400 underflows and is
  // accepted as 0.
  const Case cases[] = {
      {"empty object", " {} \n", ts::SizeMap{}},
      {"array form", R"({"a":[100,200]})", ts::SizeMap{{"a", {100, 200}}}},
      {"other members skipped", R"({"a":{"width":1,"height":2,"x":[true,{"y":null}]}})", ts::SizeMap{{"a", {1, 2}}}},
      {"last duplicate name wins", R"({"a":[1,1],"a":[2e1,3.5]})", ts::SizeMap{{"a", {20, 3.5}}}},
      {"empty file", "", std::nullopt, ts::IoErrorKind::UnexpectedEof},
      {"cut short", R"({"a":{"width":1)", std::nullopt, ts::IoErrorKind::UnexpectedEof},
      {"missing height", R"({"a":{"width":1}})", std::nullopt, ts::IoErrorKind::InvalidData},
      {"repeated width", R"({"a":{"width":1,"width":2,"height":3}})", std::nullopt, ts::IoErrorKind::InvalidData},
      {"string number", R"({"a":{"width":"1","height":2}})", std::nullopt, ts::IoErrorKind::InvalidData},
      {"trailing text", R"({} x)", std::nullopt, ts::IoErrorKind::InvalidData},
      {"not an object", R"([1,2])", std::nullopt, ts::IoErrorKind::InvalidData},
      {"three numbers", R"({"a":[1,2,3]})", std::nullopt, ts::IoErrorKind::InvalidData},
      {"too large", R"({"a":[1e400,2]})", std::nullopt, ts::IoErrorKind::InvalidData},
      {"tiny rounds to zero", R"({"a":[1e-400,2]})", ts::SizeMap{{"a", {0, 2}}}},
  };
  for (const auto& c : cases) {
    const auto r = ts::parse_size_map(c.bytes);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    }
  }
}

TEST(SizeMap, WritingIsCompactSortedWithFractions) {
  EXPECT_EQ(ts::format_size_map({}), "{}");
  EXPECT_EQ(ts::format_size_map({{"settings", {720, 460}}, {"panel", {420, 640.5}}}),
            R"({"panel":{"width":420.0,"height":640.5},"settings":{"width":720.0,"height":460.0}})");
  // 1e20 is still written out in full with `.0`, while 1e21 and 1.5e-7 keep an exponent.
  EXPECT_EQ(ts::format_size_map({{"b", {1e21, 1e20}}, {"a", {0.1, 1.5e-7}}}),
            R"({"a":{"width":0.1,"height":1.5e-7},"b":{"width":1e21,"height":100000000000000000000.0}})");
}

TEST(SizeMap, SaveCreatesFolderAndLoadsBack) {
  const fs::path dir = fs::temp_directory_path() / ("qev-sizes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // 1.0 / 3 has no exact decimal form, so the comparison after loading holds only if the writer
  // emits enough digits to restore the same double.
  const ts::SizeMap map{{"panel", {420, 640.5}}, {"pill", {1.0 / 3, 77}}};
  ASSERT_TRUE(ts::save_size_map(dir / "deep" / "window-sizes.json", map).ok());
  EXPECT_EQ(*ts::load_size_map(dir / "deep" / "window-sizes.json"), map);
  // A missing file loads as an empty map, not as an error.
  EXPECT_EQ(ts::load_size_map(dir / "missing.json")->size(), 0u);
  // JSON has no NaN, so the save must fail, and without leaving a file behind.
  EXPECT_FALSE(ts::save_size_map(dir / "nan.json", {{"x", {std::nan(""), 1}}}).ok());
  EXPECT_FALSE(fs::exists(dir / "nan.json"));
  fs::remove_all(dir);
}

TEST(SizeMap, LoadRefusesFifoLinkAndOversizeFile) {
  const fs::path dir = fs::temp_directory_path() / ("qev-sizes-odd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Nothing opens the writing end, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end of file.
  fs::create_symlink("/dev/zero", dir / "zero.json");
  ASSERT_TRUE(
      ts::write_file_atomic(dir / "big.json", std::string(ts::kMaxSizeFileBytes + 1, ' ')).ok());
  const std::pair<const char*, ts::IoErrorKind> cases[] = {
      {"fifo.json", ts::IoErrorKind::NotRegularFile},
      {"zero.json", ts::IoErrorKind::NotRegularFile},
      {"big.json", ts::IoErrorKind::FileTooLarge},
  };
  for (const auto& [name, kind] : cases) {
    const auto r = ts::load_size_map(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, kind) << name;
  }
  fs::remove_all(dir);
}

}  // namespace
