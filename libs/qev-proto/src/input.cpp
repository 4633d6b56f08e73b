// Remote-input frames: validation, writing, reading and the held-input record.
#include "qev/proto/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "json_pull.hpp"
#include "json_write.hpp"
#include "tavro/support/enum_names.hpp"

namespace qev::proto {

namespace {

using impl::PullReader;
using impl::RecordShape;
using tavro::support::err;
using tavro::support::Ok;

constexpr tavro::support::EnumNames<ControlInputKind, 10> kInputKindNames{
    {"mouseMove", "mouseDown", "mouseUp", "mouseDrag", "click", "rightClick", "scroll", "keyDown", "keyUp",
     "heldSync"}};

constexpr std::array<std::string_view, 4> kFrameKeys{"shareId", "generation", "sequence", "input"};
constexpr std::array<bool, 4> kFrameRequired{true, true, true, true};
constexpr RecordShape kFrameShape{"struct ControlInputFrame", "struct ControlInputFrame with 4 elements",
                                  kFrameKeys, kFrameRequired};

constexpr std::array<std::string_view, 10> kInputKeys{"kind", "x", "y", "clickCount", "scrollDx",
                                                      "scrollDy", "keyCode", "flags", "heldKeys",
                                                      "primaryButtonDown"};
constexpr std::array<bool, 10> kInputRequired{true};
constexpr RecordShape kInputShape{"struct ControlInput", "struct ControlInput with 10 elements", kInputKeys,
                                  kInputRequired};

template <class T, class F>
std::optional<T> opt(PullReader& r, F&& read) {
  if (r.take_null()) return std::nullopt;
  return static_cast<T>(read());
}

ControlInput read_input(PullReader& r) {
  ControlInput in;
  r.read_record(kInputShape, [&](std::size_t i) {
    switch (i) {
      case 0: in.kind = static_cast<ControlInputKind>(r.read_unit_variant(kInputKindNames)); break;
      case 1: in.x = opt<double>(r, [&] { return r.read_f64(); }); break;
      case 2: in.y = opt<double>(r, [&] { return r.read_f64(); }); break;
      case 3: in.clickCount = opt<std::uint8_t>(r, [&] { return r.read_unsigned(0xFF, "u8"); }); break;
      case 4: in.scrollDx = opt<double>(r, [&] { return r.read_f64(); }); break;
      case 5: in.scrollDy = opt<double>(r, [&] { return r.read_f64(); }); break;
      case 6: in.keyCode = opt<std::uint16_t>(r, [&] { return r.read_unsigned(0xFFFF, "u16"); }); break;
      case 7: in.flags = opt<std::uint64_t>(r, [&] { return r.read_unsigned(UINT64_MAX, "u64"); }); break;
      case 8:
        if (r.take_null()) {
          in.heldKeys.reset();
        } else {
          std::vector<std::uint16_t> keys;
          r.read_sequence([&] { keys.push_back(static_cast<std::uint16_t>(r.read_unsigned(0xFFFF, "u16"))); });
          in.heldKeys = std::move(keys);
        }
        break;
      case 9: in.primaryButtonDown = opt<bool>(r, [&] { return r.read_bool(); }); break;
    }
  });
  return in;
}

ControlInputFrame read_frame(PullReader& r) {
  ControlInputFrame f;
  r.read_record(kFrameShape, [&](std::size_t i) {
    switch (i) {
      case 0: f.shareId = static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); break;
      case 1: f.generation = r.read_unsigned(UINT64_MAX, "u64"); break;
      case 2: f.sequence = r.read_unsigned(UINT64_MAX, "u64"); break;
      case 3: f.input = read_input(r); break;
    }
  });
  return f;
}

bool position_ok(const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0.0 && *v <= 1.0; }
bool scroll_ok(const std::optional<double>& v) { return v && std::isfinite(*v) && std::fabs(*v) <= SCROLL_LIMIT; }

bool held_keys_ok(const std::vector<std::uint16_t>& keys) {
  if (keys.size() > MAX_HELD_KEYS) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] >= KEY_CODE_LIMIT) return false;
    if (i > 0 && keys[i] <= keys[i - 1]) return false;
  }
  return true;
}

bool input_ok(const ControlInput& in) {
  const bool no_pointer = !in.x && !in.y;
  const bool no_click = !in.clickCount;
  const bool no_scroll = !in.scrollDx && !in.scrollDy;
  const bool no_key = !in.keyCode && !in.flags;
  const bool no_held = !in.heldKeys && !in.primaryButtonDown;
  switch (in.kind) {
    case ControlInputKind::MouseMove:
    case ControlInputKind::MouseUp:
    case ControlInputKind::MouseDrag:
    case ControlInputKind::Click:
    case ControlInputKind::RightClick:
      return position_ok(in.x) && position_ok(in.y) && no_click && no_scroll && no_key && no_held;
    case ControlInputKind::MouseDown:
      return position_ok(in.x) && position_ok(in.y) && (no_click || (*in.clickCount >= 1 && *in.clickCount <= 3)) &&
             no_scroll && no_key && no_held;
    case ControlInputKind::Scroll:
      return no_pointer && no_click && scroll_ok(in.scrollDx) && scroll_ok(in.scrollDy) && no_key && no_held;
    case ControlInputKind::KeyDown:
    case ControlInputKind::KeyUp:
      return no_pointer && no_click && no_scroll && in.keyCode && *in.keyCode < KEY_CODE_LIMIT &&
             (!in.flags || (*in.flags & ~INPUT_FLAGS_MASK) == 0) && no_held;
    case ControlInputKind::HeldSync:
      return no_pointer && no_click && no_scroll && no_key && in.heldKeys && held_keys_ok(*in.heldKeys) &&
             in.primaryButtonDown.has_value();
  }
  return false;
}

}  // namespace

std::string_view text(ControlInputKind k) { return kInputKindNames.text(k, "mouseMove"); }

std::optional<ControlInputKind> parse_control_input_kind(std::string_view t) {
  return kInputKindNames.parse(t);
}

Result<void, ProtocolError> ControlInput::validate() const {
  if (!input_ok(*this)) return err(ProtocolError::invalid_field("input"));
  return Ok{};
}

Result<std::string, ProtocolError> ControlInputFrame::encode() const {
  if (generation == 0) return err(ProtocolError::invalid_field("generation"));
  if (sequence == 0) return err(ProtocolError::invalid_field("sequence"));
  if (auto v = input.validate(); !v) return err(v.error());
  impl::JsonWriter w(160);
  w.begin_object();
  w.key("shareId").u64(shareId);
  w.key("generation").u64(generation);
  w.key("sequence").u64(sequence);
  w.key("input").begin_object();
  w.key("kind").string(text(input.kind));
  if (input.x) w.key("x").f64(*input.x);
  if (input.y) w.key("y").f64(*input.y);
  if (input.clickCount) w.key("clickCount").u64(*input.clickCount);
  if (input.scrollDx) w.key("scrollDx").f64(*input.scrollDx);
  if (input.scrollDy) w.key("scrollDy").f64(*input.scrollDy);
  if (input.keyCode) w.key("keyCode").u64(*input.keyCode);
  if (input.flags) w.key("flags").u64(*input.flags);
  if (input.heldKeys) {
    w.key("heldKeys").begin_array();
    for (auto k : *input.heldKeys) w.u64(k);
    w.end_array();
  }
  if (input.primaryButtonDown) w.key("primaryButtonDown").boolean(*input.primaryButtonDown);
  w.end_object();
  w.end_object();
  if (w.failed()) return err(ProtocolError::malformed_json(JsonErrorClass::Data));
  if (w.size() > INPUT_FRAME_LIMIT) return err(ProtocolError::too_large(w.size(), INPUT_FRAME_LIMIT));
  return w.take();
}

Result<ControlInputFrame, JsonReadError> ControlInputFrame::read_json(std::string_view text) {
  return impl::run_reader<ControlInputFrame>(text, read_frame);
}

Result<ControlInput, JsonReadError> ControlInput::read_json_value(std::string_view text) {
  return impl::run_reader<ControlInput>(text, read_input, tavro::support::JsonSource::Value);
}

Result<ControlInputFrame, ProtocolError> ControlInputFrame::decode(std::string_view bytes) {
  if (bytes.empty()) return err(ProtocolError::empty());
  if (bytes.size() > INPUT_FRAME_LIMIT) return err(ProtocolError::too_large(bytes.size(), INPUT_FRAME_LIMIT));
  if (impl::nests_deeper_than(bytes, INPUT_NESTING_LIMIT)) return err(ProtocolError::too_deep(INPUT_NESTING_LIMIT));
  auto read = read_json(bytes);
  if (!read) return err(ProtocolError::malformed_json(read.error().cls));
  ControlInputFrame f = std::move(read).value();
  if (f.generation == 0) return err(ProtocolError::invalid_field("generation"));
  if (f.sequence == 0) return err(ProtocolError::invalid_field("sequence"));
  if (auto v = f.input.validate(); !v) return err(v.error());
  return f;
}

bool HeldInputState::apply(const ControlInput& in) {
  if (!in.validate()) return false;
  switch (in.kind) {
    case ControlInputKind::MouseMove:
    case ControlInputKind::Click:
    case ControlInputKind::RightClick:
      return !primary;
    case ControlInputKind::MouseDown:
      if (primary) return false;
      primary = true;
      return true;
    case ControlInputKind::MouseUp:
      if (!primary) return false;
      primary = false;
      return true;
    case ControlInputKind::MouseDrag:
      return primary;
    case ControlInputKind::Scroll:
      return true;
    case ControlInputKind::KeyDown:
      if (held.contains(*in.keyCode) || held.size() >= MAX_HELD_KEYS) return false;
      held.insert(*in.keyCode);
      return true;
    case ControlInputKind::KeyUp:
      return held.erase(*in.keyCode) == 1;
    case ControlInputKind::HeldSync:
      return *in.primaryButtonDown == primary &&
             std::equal(held.begin(), held.end(), in.heldKeys->begin(), in.heldKeys->end());
  }
  return false;
}

}  // namespace qev::proto
