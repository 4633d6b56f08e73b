#pragma once
// The readers of the argument forms over the toolkit's pull reader, one
// specialisation per type; read_form runs them over a parsed value.
#include <array>
#include <string_view>
#include <vector>

#include "qev/forms/arg_read.hpp"
#include "tavro/support/json_reader.hpp"

namespace qev::forms::impl {

using tavro::support::PullReader;
using tavro::support::RecordShape;

template <class T>
struct FormReader;

template <FormEnum E>
struct FormReader<E> {
  static E read(PullReader& r) { return static_cast<E>(r.read_unit_variant(EnumForm<E>::names)); }
};

template <class T>
struct FormReader<std::vector<T>> {
  static std::vector<T> read(PullReader& r) {
    std::vector<T> out;
    r.read_sequence([&] { out.push_back(FormReader<T>::read(r)); });
    return out;
  }
};

template <>
struct FormReader<Size> {
  static Size read(PullReader& r);
};
template <>
struct FormReader<PillRect> {
  static PillRect read(PullReader& r);
};
template <>
struct FormReader<NormPoint> {
  static NormPoint read(PullReader& r);
};
template <>
struct FormReader<FrameRole> {
  static FrameRole read(PullReader& r);
};
template <>
struct FormReader<AppIdentity> {
  static AppIdentity read(PullReader& r);
};

}  // namespace qev::forms::impl
