// A value or an error, carried as a value: errors never travel as exceptions across modules.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace kestal::support {

template <class E> struct Err { E error; };
template <class E> Err(E) -> Err<E>;

template <class T, class E> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F> Result(Err<F> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T &value() const & {
    assert(ok());
    return std::get<0>(v_);
  }
  T &&value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  E &error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E &error() const & {
    assert(!ok());
    return std::get<1>(v_);
  }
  E &&error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Unit {};

} // namespace kestal::support
