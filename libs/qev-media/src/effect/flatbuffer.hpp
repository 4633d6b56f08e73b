#pragma once
// A bounds-checked reader of the flatbuffer tables of a model file. Every read
// is checked against the file's length; overflowing sums count as outside.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qev::media::impl {

class TableView {
 public:
  // The table at `pos`, when its vtable lies inside the bytes.
  static std::optional<TableView> at(std::span<const std::uint8_t> bytes, std::uint64_t pos);
  // The root table named by the first four bytes.
  static std::optional<TableView> root(std::span<const std::uint8_t> bytes);

  // Position of field i, when present.
  std::optional<std::uint64_t> field(std::uint32_t i) const;
  std::uint8_t u8(std::uint32_t i) const;
  std::int32_t i32(std::uint32_t i) const;
  bool has(std::uint32_t i) const { return field(i).has_value(); }
  // Whether the vtable is long enough to hold field i at all.
  bool vtable_holds(std::uint32_t i) const { return 4 + 2 * std::uint64_t{i} < vtable_len_; }

  std::optional<TableView> table(std::uint32_t i) const;
  // A vector of tables; none when absent or when any element is unreadable.
  std::optional<std::vector<TableView>> tables(std::uint32_t i) const;
  // A vector of 32-bit integers; none when absent. Elements past the end are left out.
  std::optional<std::vector<std::int32_t>> ints(std::uint32_t i) const;
  std::string_view string(std::uint32_t i) const;
  // A non-empty byte vector wholly inside the file.
  std::span<const std::uint8_t> bytes(std::uint32_t i) const;

 private:
  std::optional<std::uint64_t> target(std::uint32_t i) const;
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
  std::uint64_t vtable_ = 0;
  std::uint32_t vtable_len_ = 0;
};

}  // namespace qev::media::impl
