/*
 * Turns the JSON text of one command argument into a typed value or a refusal message. read_form
 * hands the text to run_reader, which drives the FormReader of the wanted type over a PullReader.
 * A record reader passes its shape and a callback to read_record, and the callback stores the
 * member whose place in the key list it is given. The key lists and the callbacks therefore have
 * to stay in the same order. The explicit instantiations at the end fix which types other sources
 * can link against.
 */
#include "qev/forms/arg_read.hpp"

#include <fmt/format.h>

#include "form_reader.hpp"

namespace qev::forms {

namespace impl {

namespace {

constexpr std::array<std::string_view, 2> kSizeKeys{"width", "height"};
constexpr std::array<bool, 2> kBoth{true, true};
// A shape pairs two texts that name the type with the key list and a parallel list of required
// flags. The element count is spelled out in the second text, so a new key means changing that
// text, both arrays and the callback together.
constexpr RecordShape kSizeShape{"struct Size", "struct Size with 2 elements", kSizeKeys, kBoth};

constexpr std::array<std::string_view, 6> kRectKeys{"x",      "y",      "width",
                                                    "height", "radius", "capsule"};
constexpr std::array<bool, 6> kRectRequired{true, true, true, true, true, true};
constexpr RecordShape kRectShape{"struct PillRect", "struct PillRect with 6 elements", kRectKeys,
                                 kRectRequired};

constexpr std::array<std::string_view, 2> kPointKeys{"x", "y"};
constexpr RecordShape kPointShape{"struct NormPoint", "struct NormPoint with 2 elements",
                                  kPointKeys, kBoth};

// The peer is optional as a member but the array form still needs it (null for none).
constexpr std::array<std::string_view, 2> kRoleKeys{"kind", "peerId"};
constexpr std::array<bool, 2> kRoleRequired{true, false};
constexpr RecordShape kRoleShape{"struct FrameRole", "struct FrameRole with 2 elements", kRoleKeys,
                                 kRoleRequired, kBoth};

constexpr std::array<std::string_view, 2> kIdentityKeys{"os", "id"};
constexpr RecordShape kIdentityShape{"struct AppIdentity", "struct AppIdentity with 2 elements",
                                     kIdentityKeys, kBoth};

// The bound passed to read_unsigned is the largest 32-bit value, so the narrowing cast loses
// nothing: 4294967295 is kept and 4294967296 is outside the range.
std::uint32_t read_u32(PullReader& r) {
  return static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32"));
}

}  // namespace

Size FormReader<Size>::read(PullReader& r) {
  Size s;
  // Index 0 is "width" and 1 is "height", as in kSizeKeys; swapping the keys there would silently
  // swap the two fields.
  r.read_record(kSizeShape, [&](std::size_t i) { (i == 0 ? s.width : s.height) = read_u32(r); });
  return s;
}

PillRect FormReader<PillRect>::read(PullReader& r) {
  PillRect rect;
  r.read_record(kRectShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        rect.x = r.read_f64();
        break;
      case 1:
        rect.y = r.read_f64();
        break;
      case 2:
        rect.width = r.read_f64();
        break;
      case 3:
        rect.height = r.read_f64();
        break;
      case 4:
        rect.radius = r.read_f64();
        break;
      case 5:
        rect.capsule = r.read_bool();
        break;
    }
  });
  return rect;
}

NormPoint FormReader<NormPoint>::read(PullReader& r) {
  NormPoint p;
  r.read_record(kPointShape, [&](std::size_t i) { (i == 0 ? p.x : p.y) = r.read_f32(); });
  return p;
}

FrameRole FormReader<FrameRole>::read(PullReader& r) {
  FrameRole role;
  r.read_record(kRoleShape, [&](std::size_t i) {
    if (i == 0) {
      role.kind = FormReader<FrameKind>::read(r);
    } else if (r.take_null()) {
      role.peerId.reset();
    } else {
      role.peerId = r.read_string();
    }
  });
  return role;
}

AppIdentity FormReader<AppIdentity>::read(PullReader& r) {
  AppIdentity app;
  r.read_record(kIdentityShape, [&](std::size_t i) {
    if (i == 0)
      app.os = FormReader<Os>::read(r);
    else
      app.id = r.read_string();
  });
  return app;
}

}  // namespace impl

// Callers get just the message of a reader error, whatever else the error holds. The text is read
// as JsonSource::Value.
template <class T>
ReadResult<T> read_form(std::string_view json) {
  auto read = tavro::support::run_reader<T>(
      json, [](impl::PullReader& r) { return impl::FormReader<T>::read(r); },
      tavro::support::JsonSource::Value);
  if (!read) return tavro::support::err(std::move(read).error().message);
  return std::move(read).value();
}

// ControlInput brings its own reader, so this specialisation bypasses FormReader but converts the
// error in the same way.
template <>
ReadResult<ControlInput> read_form<ControlInput>(std::string_view json) {
  auto read = ControlInput::read_json_value(json);
  if (!read) return tavro::support::err(std::move(read).error().message);
  return std::move(read).value();
}

// The body of read_form is in this source, so a type used elsewhere needs its line here or the
// program will not link.
template ReadResult<SettingsTab> read_form(std::string_view);
template ReadResult<ShareQuality> read_form(std::string_view);
template ReadResult<PillSurface> read_form(std::string_view);
template ReadResult<AiMusicModelId> read_form(std::string_view);
template ReadResult<DragPhase> read_form(std::string_view);
template ReadResult<DeviceKind> read_form(std::string_view);
template ReadResult<CameraMode> read_form(std::string_view);
template ReadResult<SurfaceKind> read_form(std::string_view);
template ReadResult<ContactAction> read_form(std::string_view);
template ReadResult<PillControl> read_form(std::string_view);
template ReadResult<FrameKind> read_form(std::string_view);
template ReadResult<Os> read_form(std::string_view);
template ReadResult<ControlInputKind> read_form(std::string_view);
template ReadResult<Size> read_form(std::string_view);
template ReadResult<PillRect> read_form(std::string_view);
template ReadResult<NormPoint> read_form(std::string_view);
template ReadResult<FrameRole> read_form(std::string_view);
template ReadResult<AppIdentity> read_form(std::string_view);
template ReadResult<std::vector<PillRect>> read_form(std::string_view);
template ReadResult<std::vector<NormPoint>> read_form(std::string_view);

}  // namespace qev::forms
