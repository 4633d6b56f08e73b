#pragma once
// The two ways a signed statement becomes bytes.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/crypto/hash.hpp"

namespace qev::crypto {

// Line framing: the label and each field joined by one line feed; nothing is
// escaped, so fields are expected to be single-line texts. The text is built
// in one allocation, so a caller that wipes it leaves no partial copy behind.
std::string line_statement(std::string_view label, std::initializer_list<std::string_view> fields);

// Length framing: the label bytes, then each variable field as a 2-byte
// big-endian length and its bytes, then the fixed fields raw.
class LengthFramedStatement {
 public:
  explicit LengthFramedStatement(std::string_view label);
  // Fails the statement when the field is longer than 65535 bytes.
  LengthFramedStatement& variable(ByteView field);
  LengthFramedStatement& fixed(ByteView field);
  // Hands out the bytes (once), or nothing when a variable field could not be framed.
  std::optional<std::vector<std::uint8_t>> finish();

 private:
  std::vector<std::uint8_t> bytes_;
  bool ok_ = true;
};

}  // namespace qev::crypto
