/// The walkers over arrays in the platform's memory whose end is marked by a terminator
/// (the alias and address lists of a host record), and the errors they raise. Part of the
/// platform layer: sockets/thin.h includes this header.
/// @file
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "sockets/errors.h"
#include "sockets/export.h"

namespace sockets::thin {

/// Arithmetic on a null pointer.
class SOCKETS_API pointer_error : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit pointer_error(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.THIN.POINTER_ERROR";
  }
};

/// Reading through a null pointer.
class SOCKETS_API dereference_error : public error {
public:
  /// The message is the base name of the raising source file, a colon and the line.
  explicit dereference_error(
      const detail::source_location& where = detail::source_location::current())
      : error(where.file_name(), where.line()) {}
  [[nodiscard]] std::string_view image() const noexcept override {
    return "SOCKETS.THIN.DEREFERENCE_ERROR";
  }
};

/// Elements at positions first()..last(); the first position is fixed by the walker.
template <typename Element, std::ptrdiff_t First>
class based_array {
public:
  /// No elements: last() is first() - 1.
  based_array() = default;
  /// The elements at positions first().. in their order.
  explicit based_array(std::vector<Element> elements) : elements_(std::move(elements)) {}

  /// The position of the first element: First.
  [[nodiscard]] static constexpr std::ptrdiff_t first() noexcept { return First; }
  /// The position of the last element; first() - 1 when there is none.
  [[nodiscard]] std::ptrdiff_t last() const noexcept {
    return First + static_cast<std::ptrdiff_t>(elements_.size()) - 1;
  }
  /// The number of elements.
  [[nodiscard]] std::size_t length() const noexcept { return elements_.size(); }
  /// The element at position.
  /// @throws constraint_error a position outside first()..last().
  [[nodiscard]] const Element& operator[](std::ptrdiff_t position) const {
    if (position < First || position > last()) {
      throw constraint_error("index out of range");
    }
    return elements_[static_cast<std::size_t>(position - First)];
  }

private:
  std::vector<Element> elements_;
};

/// Operations on arrays in the platform's memory whose end is marked by a terminator.
template <typename Element, std::ptrdiff_t First>
struct terminated_pointers {
  using element = Element;                    ///< The type of the array's elements.
  using pointer = Element*;                   ///< A pointer into such an array.
  using array = based_array<Element, First>;  ///< A copy of elements, from position First.

  /// @name Pointer arithmetic
  /// @{

  /// Arithmetic.
  /// @throws pointer_error a null pointer.
  [[nodiscard]] static pointer add(pointer left, std::ptrdiff_t right) {
    check_arithmetic(left);
    return left + right;
  }
  [[nodiscard]] static pointer subtract(pointer left, std::ptrdiff_t right) {
    check_arithmetic(left);
    return left - right;
  }
  [[nodiscard]] static std::ptrdiff_t difference(pointer left, pointer right) {
    check_arithmetic(left);
    check_arithmetic(right);
    return left - right;
  }
  static void increment(pointer& ref) { ref = add(ref, 1); }
  static void decrement(pointer& ref) { ref = subtract(ref, 1); }
  /// @}

  /// The elements from ref up to and including the first terminator.
  /// @throws dereference_error a null ref.
  [[nodiscard]] static array value(const Element* ref, Element terminator) {
    return value(ref, virtual_length(ref, terminator) + 1);
  }
  /// length elements from ref (none for a length below 1).
  /// @throws dereference_error a null ref.
  [[nodiscard]] static array value(const Element* ref, std::ptrdiff_t length) {
    check_dereference(ref);
    return array(std::vector<Element>(ref, ref + (length > 0 ? length : 0)));
  }
  /// Number of elements before the first terminator.
  /// @throws dereference_error a null ref.
  [[nodiscard]] static std::ptrdiff_t virtual_length(const Element* ref, Element terminator) {
    check_dereference(ref);
    std::ptrdiff_t length = 0;
    while (!(ref[length] == terminator)) {
      ++length;
    }
    return length;
  }
  /// Copies up to limit elements, stopping after the terminator.
  /// @throws dereference_error a null source or target; nothing is copied.
  static void copy_terminated_array(const Element* source, Element* target, std::ptrdiff_t limit,
                                    Element terminator) {
    check_dereference(source);
    check_dereference(target);
    for (std::ptrdiff_t i = 0; i < limit; ++i) {
      target[i] = source[i];
      if (source[i] == terminator) {
        break;
      }
    }
  }
  /// Copies length elements.
  /// @throws dereference_error a null source or target; nothing is copied.
  static void copy_array(const Element* source, Element* target, std::ptrdiff_t length) {
    check_dereference(source);
    check_dereference(target);
    for (std::ptrdiff_t i = 0; i < length; ++i) {
      target[i] = source[i];
    }
  }

private:
  static void check_arithmetic(const Element* p) {
    if (p == nullptr) {
      throw pointer_error();
    }
  }
  static void check_dereference(const Element* p) {
    if (p == nullptr) {
      throw dereference_error();
    }
  }
};

}  // namespace sockets::thin
