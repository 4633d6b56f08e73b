/*
 * Reads flatbuffer tables in place, without copying the file. TableView::root or at() checks that
 * a vtable can be reached, field() turns a field number into a position, and the typed readers
 * check the bytes they need there. Tables, vectors and strings go through target(), which follows
 * the stored offset. Views and returned strings or byte spans point into the caller's bytes, which
 * must outlive them.
 */
#include "effect/flatbuffer.hpp"

#include <cstring>

namespace qev::media::impl {
namespace {

// Comparing len with the bytes left avoids pos + len, which could wrap. For 10 bytes, pos 8 and
// len 4 fail because 4 exceeds 2.
bool inside(std::span<const std::uint8_t> d, std::uint64_t pos, std::uint64_t len) {
  return pos <= d.size() && len <= d.size() - pos;
}

// Does no checking itself; callers test the range with inside() first.
std::uint32_t le32(std::span<const std::uint8_t> d, std::uint64_t pos) {
  return std::uint32_t{d[pos]} | std::uint32_t{d[pos + 1]} << 8 | std::uint32_t{d[pos + 2]} << 16 |
         std::uint32_t{d[pos + 3]} << 24;
}

std::uint16_t le16(std::span<const std::uint8_t> d, std::uint64_t pos) {
  return static_cast<std::uint16_t>(d[pos] | d[pos + 1] << 8);
}

}  // namespace

std::optional<TableView> TableView::at(std::span<const std::uint8_t> bytes, std::uint64_t pos) {
  if (!inside(bytes, pos, 4)) return std::nullopt;
  // The table starts with a signed distance to its vtable, which is subtracted, so the vtable may
  // lie before or after the table.
  const auto s = static_cast<std::int32_t>(le32(bytes, pos));
  const std::int64_t vt = static_cast<std::int64_t>(pos) - s;
  if (vt < 0 || !inside(bytes, static_cast<std::uint64_t>(vt), 2)) return std::nullopt;
  TableView t;
  t.data_ = bytes;
  t.pos_ = pos;
  t.vtable_ = static_cast<std::uint64_t>(vt);
  t.vtable_len_ = le16(bytes, t.vtable_);
  return t;
}

std::optional<TableView> TableView::root(std::span<const std::uint8_t> bytes) {
  if (!inside(bytes, 0, 4)) return std::nullopt;
  return at(bytes, le32(bytes, 0));
}

std::optional<std::uint64_t> TableView::field(std::uint32_t i) const {
  if (!vtable_holds(i)) return std::nullopt;
  // Two 16-bit sizes precede the entries, so field 3 has its entry at byte 10 of the vtable. An
  // entry of zero means the field is absent.
  const std::uint64_t slot = vtable_ + 4 + 2 * std::uint64_t{i};
  if (!inside(data_, slot, 2)) return std::nullopt;
  const std::uint16_t o = le16(data_, slot);
  if (o == 0) return std::nullopt;
  return pos_ + o;
}

// Absent and unreadable fields read as 0, as in i32(); a caller that must tell them from a stored
// zero uses has().
std::uint8_t TableView::u8(std::uint32_t i) const {
  const auto p = field(i);
  return p && inside(data_, *p, 1) ? data_[*p] : 0;
}

std::int32_t TableView::i32(std::uint32_t i) const {
  const auto p = field(i);
  return p && inside(data_, *p, 4) ? static_cast<std::int32_t>(le32(data_, *p)) : 0;
}

std::optional<std::uint64_t> TableView::target(std::uint32_t i) const {
  const auto p = field(i);
  if (!p || !inside(data_, *p, 4)) return std::nullopt;
  // Offsets count from the field's own position. The four bytes checked at the target cover a
  // vector's count or a table's vtable distance.
  const std::uint64_t t = *p + le32(data_, *p);
  if (!inside(data_, t, 4)) return std::nullopt;
  return t;
}

std::optional<TableView> TableView::table(std::uint32_t i) const {
  const auto t = target(i);
  if (!t) return std::nullopt;
  return at(data_, *t);
}

std::optional<std::vector<TableView>> TableView::tables(std::uint32_t i) const {
  const auto t = target(i);
  if (!t) return std::nullopt;
  const std::uint32_t count = le32(data_, *t);
  std::vector<TableView> out;
  // Nothing is reserved from the count, so an inflated one stops at the first element outside the
  // file.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t e = *t + 4 + 4 * k;
    if (!inside(data_, e, 4)) return std::nullopt;
    auto table = at(data_, e + le32(data_, e));
    if (!table) return std::nullopt;
    out.push_back(*table);
  }
  return out;
}

std::optional<std::vector<std::int32_t>> TableView::ints(std::uint32_t i) const {
  const auto t = target(i);
  if (!t) return std::nullopt;
  const std::uint32_t count = le32(data_, *t);
  std::vector<std::int32_t> out;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t e = *t + 4 + 4 * k;
    if (!inside(data_, e, 4)) break;
    out.push_back(static_cast<std::int32_t>(le32(data_, e)));
  }
  return out;
}

std::string_view TableView::string(std::uint32_t i) const {
  const auto t = target(i);
  if (!t) return {};
  const std::uint32_t len = le32(data_, *t);
  if (!inside(data_, *t + 4, len)) return {};
  return {reinterpret_cast<const char*>(data_.data() + *t + 4), len};
}

std::span<const std::uint8_t> TableView::bytes(std::uint32_t i) const {
  const auto t = target(i);
  if (!t) return {};
  const std::uint32_t len = le32(data_, *t);
  if (len == 0 || !inside(data_, *t + 4, len)) return {};
  return data_.subspan(*t + 4, len);
}

}  // namespace qev::media::impl
