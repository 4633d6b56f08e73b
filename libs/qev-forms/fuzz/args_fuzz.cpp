// Any argument object is read or refused with a message; nothing crashes or
// hangs. What reads back must write and read again to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qev/forms/arg_read.hpp"
#include "qev/forms/write.hpp"

namespace {

using namespace qev::forms;

// A refusal must carry a message, and an accepted value must survive being written as its name and
// read again. Aborting is how the fuzzer learns of a broken rule.
template <class E>
void enum_round_trip(std::string_view text) {
  auto v = read_form<E>(text);
  if (!v) {
    if (v.error().empty()) std::abort();
    return;
  }
  auto back = read_form<E>(name_json(*v));
  if (!back || *back != *v) std::abort();
}

template <class T>
void write_round_trip(const T& value) {
  JsonWriter w;
  write_json(w, value);
  auto back = read_form<T>(w.take());
  if (!back || !(*back == value)) std::abort();
}

}  // namespace

// The input is not zero-terminated, so its length has to travel with it. Each reader gets the same
// bytes, whatever type they were meant for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  enum_round_trip<CameraMode>(text);
  enum_round_trip<PillControl>(text);
  enum_round_trip<ControlInputKind>(text);
  if (auto s = read_form<Size>(text)) write_round_trip(*s);
  // A NaN is unequal to itself and JSON has no infinity, so such points could not pass the round
  // trip.
  if (auto p = read_form<NormPoint>(text); p && std::isfinite(p->x) && std::isfinite(p->y))
    write_round_trip(*p);
  // Points off the surface are an ordinary refusal here, so either result is fine.
  if (auto points = read_form<std::vector<NormPoint>>(text)) (void)quantise_stroke(*points);
  (void)read_form<std::vector<PillRect>>(text);
  (void)read_form<FrameRole>(text);
  (void)read_form<AppIdentity>(text);
  (void)read_form<ControlInput>(text);

  // The same bytes now serve as a whole argument object, which reaches the key lookup and the
  // wrapped messages.
  const auto args = CommandArgs::parse("fuzz", text);
  (void)args.required<SurfaceKind>("surface");
  (void)args.optional<SettingsTab>("tab");
  (void)args.required<Size>("size");
  (void)args.required<FrameRole>("role");
  (void)args.required<AppIdentity>("identity");
  (void)args.required<ControlInput>("input");
  (void)args.required<std::vector<PillRect>>("rects");
  (void)args.optional<NormPoint>("point");
  return 0;
}
