#pragma once
// Safe names for received files: the offered name is peer text and must
// never reach outside the receive folder or name a device.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qev/files/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::files {

using Tid = std::array<std::uint8_t, 16>;

// Longest final name in bytes, and the longest extension kept when cutting.
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxExtensionBytes = 24;

struct SanitizedName {
  std::string name;
  bool changed = false;
  bool generated = false;
};

tavro::support::Result<SanitizedName, NameError> sanitize_file_name(std::string_view offered,
                                                                     const Tid& tid);
// "datei-" and the first 6 of the 32 hexadecimal digits of the transfer id.
std::string short_id_name(const Tid& tid);
bool is_reserved_device_name(std::string_view name);

// Stem and extension: the extension starts at the last "." when that dot is
// not the first character and the extension is at most 24 bytes.
struct NameParts {
  std::string_view stem;
  std::string_view extension;  // dot included, may be empty
};
NameParts split_extension(std::string_view name);

// Cuts `text` to at most `max` bytes on a UTF-8 character boundary.
std::string_view cut_to_boundary(std::string_view text, std::size_t max);

// The candidate final name for attempt n (1: the name itself, else stem-n.ext),
// kept within 200 bytes.
std::string numbered_name(std::string_view name, unsigned n);

// An attempt number in 1..limit whose name `taken` calls free: 1 when that one
// is, else one right after a taken number, found by doubling and then halving,
// so ten thousand names of one kind cost about 28 questions, not ten thousand.
// Without gaps among the taken numbers it is the lowest free one. None when
// `limit` itself is taken.
std::optional<unsigned> free_name_number(const std::function<bool(unsigned)>& taken,
                                         unsigned limit);

}  // namespace qev::files
