/*
 * Converts values through one template, specialised by C++ type; containers call the
 * specialisation of their element type, so a nested value is handled recursively. Enums and
 * records are driven by descriptor tables, which supply the names and the order. When lowering,
 * finished parts belong to a temporary owner until a C API constructor takes them into the parent.
 * Each `lower` does the work that can throw before it sets `out.kind`, so a failed one leaves
 * `out` without heap data to free. Lifting copies, so its result does not depend on the source
 * value's lifetime.
 */
#pragma once
// Conversion between the world's C++ types and wasmtime's component values, in both directions.
//
// `Wit<T>::lower(value, out)` builds a component value into `out` (which holds no heap data yet)
// with the C API's own constructors, because wasmtime frees host-call results itself;
// `Wit<T>::lift(val)` reads one. A value that cannot be converted throws `WitError`; the call
// boundaries (host thunks, export calls) turn it into an error for wasmtime or the caller.
#include <fmt/format.h>
#include <wasmtime.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "text/utf8.hpp"
#include "wasm/wit_types.hpp"

namespace orbin::wasm {

class WitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An owned component value; deleted with the C API.
class OwnedVal {
 public:
  OwnedVal() = default;
  // Also runs after a failed `lower`: the zeroed value has kind bool, for which there is nothing
  // to free.
  ~OwnedVal() { wasmtime_component_val_delete(&val_); }
  OwnedVal(const OwnedVal&) = delete;
  OwnedVal& operator=(const OwnedVal&) = delete;
  wasmtime_component_val_t& get() { return val_; }
  const wasmtime_component_val_t& get() const { return val_; }
  // Hands the value over (to a slot wasmtime owns); this one is left holding no heap data.
  wasmtime_component_val_t release() {
    wasmtime_component_val_t out = val_;
    val_ = wasmtime_component_val_t{};
    return out;
  }

 private:
  wasmtime_component_val_t val_{};
};

// Component values being built for a vector; deletes the finished ones when building fails.
class ValBuffer {
 public:
  explicit ValBuffer(std::size_t n) : vals_(n) {}
  ~ValBuffer() {
    // Only the finished values are deleted. The slot in progress when `lower` threw is skipped,
    // because it owns nothing.
    for (std::size_t i = 0; i < built_; ++i) wasmtime_component_val_delete(&vals_[i]);
  }
  ValBuffer(const ValBuffer&) = delete;
  ValBuffer& operator=(const ValBuffer&) = delete;
  // Gives the slot to build into without counting it. `advance` must follow once the value is
  // complete, and at most as many times as the size given to the constructor.
  wasmtime_component_val_t& next() { return vals_[built_]; }
  void advance() { ++built_; }
  // Moves every value into a C API list (or tuple) vector; the buffer then owns nothing.
  template <class Vec, class New>
  void release_into(Vec* out, New make) {
    make(out, built_, vals_.data());
    // The new vector now owns the contents; without this reset the destructor would free them a
    // second time.
    built_ = 0;
  }

 private:
  std::vector<wasmtime_component_val_t> vals_;
  std::size_t built_ = 0;
};

namespace detail {

std::string_view val_kind_name(wasmtime_component_valkind_t kind);

// Must come before any read of `val.of`, because the kind tells which union member is active. A
// string where a u32 is due throws "expected a u32 value, found a string value".
inline void expect_kind(const wasmtime_component_val_t& val, wasmtime_component_valkind_t kind) {
  if (val.kind != kind)
    throw WitError(fmt::format("expected a {} value, found a {} value", val_kind_name(kind), val_kind_name(val.kind)));
}

inline std::string_view name_view(const wasm_name_t& name) { return {name.data ? name.data : "", name.size}; }

// Strings handed to wasmtime must be UTF-8: it converts them without checking and would abort.
inline void make_name(wasm_name_t* out, std::string_view text) {
  if (auto error = utf8::validate(text)) throw WitError(fmt::format("string is not UTF-8: {}", error->describe()));
  wasm_name_new(out, text.size(), text.data());
}

// These two concepts choose the generic specialisations at the end: a type counts as a record or
// an enum when its descriptor has `fields` or `cases`.
template <class T>
concept IsRecord = requires {
  WitRecord<T>::fields;
};
template <class T>
concept IsEnum = requires {
  WitEnum<T>::cases;
};

}  // namespace detail

template <class T>
struct Wit;

// Shared by the plain types: `Member` points at the union member that belongs to `Kind`, so the
// two must be paired correctly in each line below. Nothing is allocated and `lower` cannot fail.
template <class T, wasmtime_component_valkind_t Kind, auto Member>
struct WitScalar {
  static void lower(const T& value, wasmtime_component_val_t& out) {
    out.kind = Kind;
    out.of.*Member = value;
  }
  static T lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, Kind);
    return val.of.*Member;
  }
};

template <>
struct Wit<bool> : WitScalar<bool, WASMTIME_COMPONENT_BOOL, &wasmtime_component_valunion_t::boolean> {};
template <>
struct Wit<std::uint8_t> : WitScalar<std::uint8_t, WASMTIME_COMPONENT_U8, &wasmtime_component_valunion_t::u8> {};
template <>
struct Wit<std::uint32_t> : WitScalar<std::uint32_t, WASMTIME_COMPONENT_U32, &wasmtime_component_valunion_t::u32> {};
template <>
struct Wit<std::int32_t> : WitScalar<std::int32_t, WASMTIME_COMPONENT_S32, &wasmtime_component_valunion_t::s32> {};
template <>
struct Wit<std::uint64_t> : WitScalar<std::uint64_t, WASMTIME_COMPONENT_U64, &wasmtime_component_valunion_t::u64> {};
template <>
struct Wit<double> : WitScalar<double, WASMTIME_COMPONENT_F64, &wasmtime_component_valunion_t::f64> {};

template <>
struct Wit<std::string> {
  static void lower(const std::string& value, wasmtime_component_val_t& out) {
    // The text is built before the kind is set: if it is not UTF-8, `out` must not be left
    // claiming to be a string with no valid pointer, which its owner would then delete.
    detail::make_name(&out.of.string, value);
    out.kind = WASMTIME_COMPONENT_STRING;
  }
  static std::string lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_STRING);
    return std::string(detail::name_view(val.of.string));
  }
};

template <class T>
struct Wit<std::vector<T>> {
  static void lower(const std::vector<T>& value, wasmtime_component_val_t& out) {
    ValBuffer items(value.size());
    for (const auto& item : value) {
      // If the third item throws, the buffer frees the first two and `out` is untouched.
      Wit<T>::lower(item, items.next());
      items.advance();
    }
    items.release_into(&out.of.list, wasmtime_component_vallist_new);
    out.kind = WASMTIME_COMPONENT_LIST;
  }
  static std::vector<T> lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_LIST);
    std::vector<T> items;
    items.reserve(val.of.list.size);
    for (std::size_t i = 0; i < val.of.list.size; ++i) items.push_back(Wit<T>::lift(val.of.list.data[i]));
    return items;
  }
};

template <class T>
struct Wit<std::optional<T>> {
  static void lower(const std::optional<T>& value, wasmtime_component_val_t& out) {
    // A null pointer stands for an empty option; a present value lives in its own heap allocation,
    // which `out` owns.
    wasmtime_component_val_t* boxed = nullptr;
    if (value) {
      OwnedVal inner;
      Wit<T>::lower(*value, inner.get());
      boxed = wasmtime_component_val_new(&inner.get());  // moves the value out, leaving a plain bool
    }
    out.kind = WASMTIME_COMPONENT_OPTION;
    out.of.option = boxed;
  }
  static std::optional<T> lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_OPTION);
    if (!val.of.option) return std::nullopt;
    return Wit<T>::lift(*val.of.option);
  }
};

template <class A, class B>
struct Wit<std::pair<A, B>> {
  static void lower(const std::pair<A, B>& value, wasmtime_component_val_t& out) {
    ValBuffer items(2);
    Wit<A>::lower(value.first, items.next());
    items.advance();
    Wit<B>::lower(value.second, items.next());
    items.advance();
    items.release_into(&out.of.tuple, wasmtime_component_valtuple_new);
    out.kind = WASMTIME_COMPONENT_TUPLE;
  }
  static std::pair<A, B> lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_TUPLE);
    // The size is checked before the two elements are read by index.
    if (val.of.tuple.size != 2) throw WitError(fmt::format("expected a 2-tuple, found a {}-tuple", val.of.tuple.size));
    return {Wit<A>::lift(val.of.tuple.data[0]), Wit<B>::lift(val.of.tuple.data[1])};
  }
};

template <class T>
struct Wit<WitResult<T>> {
  static void lower(const WitResult<T>& value, wasmtime_component_val_t& out) {
    OwnedVal inner;
    // An error always carries its text, even when `T` is void; only a void success has no payload
    // and is given a null pointer.
    bool has_payload = true;
    if (!value) {
      Wit<std::string>::lower(value.error(), inner.get());
    } else if constexpr (std::is_void_v<T>) {
      has_payload = false;
    } else {
      Wit<T>::lower(*value, inner.get());
    }
    out.kind = WASMTIME_COMPONENT_RESULT;
    out.of.result.is_ok = value.has_value();
    out.of.result.val = has_payload ? wasmtime_component_val_new(&inner.get()) : nullptr;
  }
  static WitResult<T> lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_RESULT);
    const auto& result = val.of.result;
    if (!result.is_ok) {
      // A payload pointer may be null, so it is checked before it is followed, here and for a
      // non-void success.
      if (!result.val) throw WitError("expected an error text in the result");
      return tl::unexpected(Wit<std::string>::lift(*result.val));
    }
    if constexpr (std::is_void_v<T>) {
      // A void success ignores whatever payload came with it.
      return {};
    } else {
      if (!result.val) throw WitError("expected a value in the result");
      return Wit<T>::lift(*result.val);
    }
  }
};

template <detail::IsEnum T>
struct Wit<T> {
  static void lower(const T& value, wasmtime_component_val_t& out) {
    constexpr auto& cases = WitEnum<T>::cases;
    // An enumerator is an index into `cases`, so the C++ enumerators must count up from 0 in the
    // same order. A value outside the table, including a negative one, which becomes a huge index,
    // is refused before the lookup.
    auto index = static_cast<std::size_t>(value);
    if (index >= cases.size())
      throw WitError(fmt::format("{} has no case {}", WitEnum<T>::name, static_cast<std::uint32_t>(value)));
    detail::make_name(&out.of.enumeration, cases[index]);
    out.kind = WASMTIME_COMPONENT_ENUM;
  }
  static T lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_ENUM);
    constexpr auto& cases = WitEnum<T>::cases;
    auto name = detail::name_view(val.of.enumeration);
    // The value arrives as a name, so it is searched for and its position becomes the enumerator:
    // a match at `cases[2]` gives the enumerator with value 2.
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (cases[i] == name) return static_cast<T>(i);
    throw WitError(fmt::format("{} has no case named {}", WitEnum<T>::name, name));
  }
};

template <detail::IsRecord T>
struct Wit<T> {
  static constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(WitRecord<T>::fields)>>;

  static void lower(const T& value, wasmtime_component_val_t& out) {
    std::array<wasmtime_component_valrecord_entry_t, kFieldCount> entries{};
    std::size_t built = 0;
    try {
      // The fold over the comma operator visits the fields from left to right in descriptor order,
      // so `built` is both the index of the current entry and the number of finished ones.
      std::apply(
          [&](const auto&... field) {
            (
                [&] {
                  auto& entry = entries[built];
                  detail::make_name(&entry.name, field.name);
                  // The entry's name is already allocated but the entry is not yet counted in
                  // `built`, so the cleanup below would miss it. If field 2 fails to convert, its
                  // name is freed here, and entries 0 and 1 are freed by the outer handler.
                  try {
                    Wit<std::decay_t<decltype(value.*(field.member))>>::lower(value.*(field.member), entry.val);
                  } catch (...) {
                    wasm_name_delete(&entry.name);
                    throw;
                  }
                  ++built;
                }(),
                ...);
          },
          WitRecord<T>::fields);
    } catch (...) {
      for (std::size_t i = 0; i < built; ++i) {
        wasm_name_delete(&entries[i].name);
        wasmtime_component_val_delete(&entries[i].val);
      }
      throw;
    }
    // Reached only with all entries built; the record takes over their names and values, so they
    // are not deleted here.
    wasmtime_component_valrecord_new(&out.of.record, kFieldCount, entries.data());
    out.kind = WASMTIME_COMPONENT_RECORD;
  }

  static T lift(const wasmtime_component_val_t& val) {
    detail::expect_kind(val, WASMTIME_COMPONENT_RECORD);
    const auto& record = val.of.record;
    // Guards the indexing below, which takes one entry for each descriptor field.
    if (record.size != kFieldCount)
      throw WitError(fmt::format("expected {} with {} fields, found {}", WitRecord<T>::name, kFieldCount, record.size));
    // `T` must be default-constructible, as its members are filled in one by one.
    T value{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& entry = record.data[i++];
                // Entries are matched by position and the name only confirms it, so a record with
                // the right fields in another order is refused.
                if (detail::name_view(entry.name) != field.name)
                  throw WitError(fmt::format("expected field {}, found {}", field.name, detail::name_view(entry.name)));
                value.*(field.member) = Wit<std::decay_t<decltype(value.*(field.member))>>::lift(entry.val);
              }(),
              ...);
        },
        WitRecord<T>::fields);
    return value;
  }
};

}  // namespace orbin::wasm
