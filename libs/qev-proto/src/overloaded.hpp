#pragma once
// One visitor from several lambdas, for std::visit over the message variants.

namespace qev::proto::impl {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qev::proto::impl
