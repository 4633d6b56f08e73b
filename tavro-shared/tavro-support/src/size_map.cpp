/*
 * Converts a map of named sizes to and from JSON and keeps it in a file. Loading reads a bounded
 * number of bytes and parses them through PullReader; saving formats the whole text first and then
 * hands it to an atomic write.
 */
#include "tavro/support/size_map.hpp"

#include <system_error>

#include "tavro/support/json_reader.hpp"
#include "tavro/support/json_writer.hpp"
#include "tavro/support/text.hpp"

namespace tavro::support {
namespace {

// The order matters: read_size takes index 0 as width and any other index as height.
constexpr std::string_view kSizeKeys[] = {"width", "height"};
constexpr bool kSizeRequired[] = {true, true};
constexpr RecordShape kSizeShape{"struct Size", "struct Size with 2 elements", kSizeKeys, kSizeRequired};

// A size as an object {"width","height"} (a member given twice is an error,
// others are skipped) or as an array [width, height].
Size read_size(PullReader& r) {
  Size size;
  r.read_record(kSizeShape, [&](std::size_t i) { (i == 0 ? size.width : size.height) = r.read_f64(); });
  return size;
}

}  // namespace

Result<SizeMap, IoError> parse_size_map(std::string_view bytes) {
  auto map = run_reader<SizeMap>(bytes, [](PullReader& r) {
    SizeMap sizes;
    r.read_map([&](std::string name) { sizes[std::move(name)] = read_size(r); });  // the last of a name wins
    return sizes;
  });
  if (map) return std::move(map).value();
  // Input that ends too soon is told apart from input that is wrong, so a caller can recognise a
  // cut-off file.
  const auto kind = map.error().cls == JsonErrorClass::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData;
  return err(IoError{kind, 0, "size file: " + map.error().message});
}

Result<SizeMap, IoError> load_size_map(const std::filesystem::path& path) {
  auto bytes = read_file(path, kMaxSizeFileBytes);
  if (!bytes) {
    // A file that does not exist yet counts as an empty map; other read errors are passed on.
    if (bytes.error().kind == IoErrorKind::NotFound) return SizeMap{};
    return err(std::move(bytes).error());
  }
  return parse_size_map(*bytes);
}

std::string format_size_map(const SizeMap& map) {
  JsonWriter w;
  w.begin_object();
  for (const auto& [name, size] : map) {
    // Names are repaired first, so malformed text can't make the writer fail and a size that is
    // not finite is the only cause left.
    w.key(to_valid_utf8(name)).begin_object();
    w.key("width").f64_with_fraction(size.width).key("height").f64_with_fraction(size.height);
    w.end_object();
  }
  w.end_object();
  // An empty string signals failure. It can't be confused with an empty map, which is written as
  // "{}".
  return w.failed() ? std::string() : w.take();
}

Result<void, IoError> save_size_map(const std::filesystem::path& path, const SizeMap& map) {
  std::error_code ec;
  const auto parent = path.parent_path();
  // A bare file name has no parent, so there is no folder to create. Folders are made before
  // formatting, so they remain even when the sizes turn out to be unwritable.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(IoError::from_error_code(ec, "create folder"));
  }
  const std::string bytes = format_size_map(map);
  if (bytes.empty()) return err(IoError{IoErrorKind::InvalidData, 0, "a size is not a finite number"});
  return write_file_atomic(path, bytes);
}

}  // namespace tavro::support
