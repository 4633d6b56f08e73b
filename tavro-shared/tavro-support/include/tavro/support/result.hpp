#pragma once
// Result<T, E>: a value or a typed error; the project's one fallible-return type.
// E is an error enumeration or record; code branches on it, texts are for logs.
//
// The support library shared by the suite's applications: this `Result`, strict base64, base64url,
// base32 and hex, UTF-8 and White_Space, random bytes, atomic files, the strict JSON pull reader
// (secret strings into zeroing buffers) and the JSON writer (compact, or indented for
// `session.json`), the zeroing allocator, enum name tables, the window-size file, the download
// progress time gate and window geometry rules.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavro::support {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success or a typed error.
struct Ok {};
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}  // NOLINT
  template <class G, class = std::enable_if_t<std::is_convertible_v<G, E>>>
  Result(Err<G> e) : failed_(true), e_(std::move(e.error)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return e_; }
  E&& error() && { assert(!ok()); return std::move(e_); }

 private:
  bool failed_ = false;
  E e_{};
};

}  // namespace tavro::support
