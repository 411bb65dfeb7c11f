#pragma once
// Values of any of the extension world's types, in chosen shapes, for round trips.
//
// Full: every option present and every list two elements long, every number and string distinct.
// Alternating(parity): the options and lists at container depths of that parity are absent or
// empty, the others present with one element; the two parities together show every option and
// list of a type both ways, each time inside present parents.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "wasm/values.hpp"

namespace orbin::wasm::samples {

struct Shape {
  bool full = true;
  int parity = 0;

  bool present(int depth) const { return full || depth % 2 != parity; }
};

inline constexpr Shape kFull{true, 0};
inline constexpr Shape kEvenAbsent{false, 0};
inline constexpr Shape kOddAbsent{false, 1};

template <class T>
struct Sample;

template <class T>
T sample(const Shape& shape, int depth, int& seed) {
  return Sample<T>::make(shape, depth, seed);
}

template <class T>
T sample(const Shape& shape) {
  int seed = 0;
  return sample<T>(shape, 0, seed);
}

template <>
struct Sample<bool> {
  static bool make(const Shape&, int, int& seed) { return seed++ % 3 != 1; }
};
template <>
struct Sample<std::uint8_t> {
  static std::uint8_t make(const Shape&, int, int& seed) { return static_cast<std::uint8_t>(250 - seed++ % 7 * 41); }
};
template <>
struct Sample<std::uint32_t> {
  static std::uint32_t make(const Shape&, int, int& seed) { return 4'000'000'000u - static_cast<unsigned>(seed++); }
};
template <>
struct Sample<std::int32_t> {
  static std::int32_t make(const Shape&, int, int& seed) { return -2'000'000'000 + seed++; }
};
template <>
struct Sample<std::uint64_t> {
  static std::uint64_t make(const Shape&, int, int& seed) { return (std::uint64_t{1} << 63) + seed++; }
};
template <>
struct Sample<double> {
  static double make(const Shape&, int, int& seed) { return -(static_cast<double>(seed++) + 0.125); }
};
template <>
struct Sample<std::string> {
  static std::string make(const Shape&, int, int& seed) {
    return "s" + std::to_string(seed++) + " \xc3\xa9\xe2\x82\xac";
  }
};

template <class T>
struct Sample<std::vector<T>> {
  static std::vector<T> make(const Shape& shape, int depth, int& seed) {
    std::size_t n = shape.full ? 2 : shape.present(depth) ? 1 : 0;
    std::vector<T> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(sample<T>(shape, depth + 1, seed));
    return out;
  }
};

template <class T>
struct Sample<std::optional<T>> {
  static std::optional<T> make(const Shape& shape, int depth, int& seed) {
    if (!shape.present(depth)) return std::nullopt;
    return sample<T>(shape, depth + 1, seed);
  }
};

template <class A, class B>
struct Sample<std::pair<A, B>> {
  static std::pair<A, B> make(const Shape& shape, int depth, int& seed) {
    A first = sample<A>(shape, depth, seed);
    return {std::move(first), sample<B>(shape, depth, seed)};
  }
};

template <detail::IsEnum T>
struct Sample<T> {
  // The last case first: values beyond case 0 show that cases travel by position.
  static T make(const Shape&, int, int& seed) {
    constexpr std::size_t n = WitEnum<T>::cases.size();
    return static_cast<T>(n - 1 - static_cast<std::size_t>(seed++) % n);
  }
};

template <detail::IsRecord T>
struct Sample<T> {
  static T make(const Shape& shape, int depth, int& seed) {
    T value{};
    std::apply(
        [&](const auto&... field) {
          ((value.*(field.member) = sample<std::decay_t<decltype(value.*(field.member))>>(shape, depth, seed)), ...);
        },
        WitRecord<T>::fields);
    return value;
  }
};

}  // namespace orbin::wasm::samples
