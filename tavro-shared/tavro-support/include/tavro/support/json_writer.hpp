#pragma once
// The compact JSON writer of the wire forms and the small state files: no white space, members in the order
// written, strings escaped only where JSON requires it (quotation mark, reverse
// solidus, U+0000..U+001F; other characters as their UTF-8 bytes). Never
// throws: a text that is not valid UTF-8 or a non-finite number marks the
// writer failed, which callers report as an unwritable value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::support {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& u64(std::uint64_t v);
  // Shortest text that reads back to the same number.
  JsonWriter& f64(double v);
  // The same with whole numbers keeping ".0", exponent form from 1e21 and below
  // 1e-5: the number form of the state files.
  JsonWriter& f64_with_fraction(double v);

  bool failed() const { return failed_; }
  std::size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void write_escaped(std::string_view s);

  struct Level {
    bool array;
    bool first;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool failed_ = false;
};

}  // namespace tavro::support
