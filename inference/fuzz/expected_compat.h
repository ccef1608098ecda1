// For the fuzzing build only: Clang 14 with GCC 12's library lacks std::expected (the header needs
// newer concepts support), so this supplies the small part of it the engine uses.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that `expected` can tell it from a result even when both have the
// same type.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// Used below to keep the value constructor of `expected` away from errors.
template <class T>
struct is_unexpected_compat : false_type {};
template <class E>
struct is_unexpected_compat<unexpected<E>> : true_type {};

// Alternative 0 holds the result and 1 the error. Access goes by index, so T and E may be the same
// type.
template <class T, class E>
class expected {
 public:
  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Without these constraints the template could also capture an `expected` or an `unexpected` and
  // try to build a T from it.
  template <class U = T>
  requires(is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected> &&
           !is_unexpected_compat<remove_cvref_t<U>>::value) constexpr expected(U&& u)
      : v_(in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  // Moving `u` selects the rvalue overload of error(), so the error is moved, not copied.
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // std::get throws when the other alternative is held, so reading the result of a failure raises
  // bad_variant_access.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }

 private:
  variant<T, E> v_;
};

// A variant cannot hold void, so only the error is stored, and an empty optional means success.
template <class E>
class expected<void, E> {
 public:
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
  constexpr bool has_value() const { return !e_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  // Call this only after a failed check: dereferencing an empty optional is undefined and does not
  // throw.
  constexpr const E& error() const& { return *e_; }
  constexpr E& error() & { return *e_; }

 private:
  optional<E> e_;
};

}  // namespace std
#endif
