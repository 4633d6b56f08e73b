#pragma once
// The readers of the recording records that the session record and the call
// manifests share, over the toolkit's pull reader.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "qev/forms/recording_records.hpp"
#include "tavro/support/json_reader.hpp"

namespace qev::forms::impl {

using tavro::support::PullReader;
using tavro::support::RecordShape;

inline constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
struct Shape {
  std::array<std::string_view, N> keys;
  std::array<bool, N> required;
  RecordShape shape(std::string_view expecting, std::string_view positional) const {
    return RecordShape{expecting, positional, keys, required};
  }
};

inline std::vector<std::string> read_texts(PullReader& r) {
  std::vector<std::string> out;
  r.read_sequence([&] { out.push_back(r.read_string()); });
  return out;
}

template <class T, class Read>
std::vector<T> read_list(PullReader& r, Read read) {
  std::vector<T> out;
  r.read_sequence([&] { out.push_back(read(r)); });
  return out;
}

// Unknown keys are skipped in chat messages and their attachments.
CallChatAttachment read_attachment(PullReader& r);
CallChatMessage read_message(PullReader& r);
// A video refuses unknown keys, wherever it is read.
CallVideo read_video(PullReader& r);

}  // namespace qev::forms::impl
