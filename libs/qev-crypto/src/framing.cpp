/*
 * Builds statements in two layouts: text fields joined by newlines, and binary fields of which the
 * variable ones carry a two-byte length.
 */
#include "qev/crypto/framing.hpp"

namespace qev::crypto {

std::string line_statement(std::string_view label, std::initializer_list<std::string_view> fields) {
  // Sized exactly up front, so the appends never reallocate and leave no stray copy of a secret
  // field in freed memory.
  std::size_t size = label.size();
  for (std::string_view f : fields) size += 1 + f.size();
  std::string out;
  out.reserve(size);
  out.append(label);
  for (std::string_view f : fields) {
    out.push_back('\n');
    out.append(f);
  }
  return out;
}

LengthFramedStatement::LengthFramedStatement(std::string_view label)
    : bytes_(label.begin(), label.end()) {}

LengthFramedStatement& LengthFramedStatement::variable(ByteView field) {
  // The big-endian prefix holds 16 bits (300 bytes give 0x01 0x2c); a longer field is not added
  // and makes finish return nothing.
  if (field.size() > 0xffff) {
    ok_ = false;
    return *this;
  }
  bytes_.push_back(static_cast<std::uint8_t>(field.size() >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(field.size() & 0xff));
  bytes_.insert(bytes_.end(), field.begin(), field.end());
  return *this;
}

LengthFramedStatement& LengthFramedStatement::fixed(ByteView field) {
  bytes_.insert(bytes_.end(), field.begin(), field.end());
  return *this;
}

std::optional<std::vector<std::uint8_t>> LengthFramedStatement::finish() {
  if (!ok_) return std::nullopt;
  return std::move(bytes_);
}

}  // namespace qev::crypto
