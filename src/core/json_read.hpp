#pragma once
// Typed reading of JSON values with the reader's own mismatch descriptions:
// "invalid type: {unexpected}, expected {expected}" / "invalid value: ..., expected ...".
// Every argument reader and every option-record reader goes through these.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbin::json_read {

// How a JSON value is named in a mismatch: integer `5`, floating point `1.5`, string "x",
// boolean `true`, null, sequence, map.
std::string describe(const Json& value);

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

// A binary value (bytes kept compact by the argument parser) as the array of numbers it stands for.
Json binary_as_array(const Json& value);

template <class T>
struct Reader;  // specialised per type: static Result<T> read(const Json&)

template <class T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    static_assert(sizeof(T) == 0, "unsupported integer type");
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static Result<T> read(const Json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(invalid_value(v, name));
      return static_cast<T>(n);
    }
    return fail(invalid_type(v, name));
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// An untyped JSON value, taken as it is; a binary value as the array it stands for.
template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v.is_binary() ? binary_as_array(v) : v; }
};

template <>
struct Reader<Bytes> {
  static Result<Bytes> read(const Json& v);
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Reader<T>::read(v);
    if (!inner) return fail(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (v.is_binary()) return read(binary_as_array(v));
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Reader<T>::read(item);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class A, class B>
struct Reader<std::pair<A, B>> {
  static Result<std::pair<A, B>> read(const Json& v) {
    if (v.is_binary()) return read(binary_as_array(v));
    if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
    auto a = Reader<A>::read(v[0]);
    if (!a) return fail(a.error());
    auto b = Reader<B>::read(v[1]);
    if (!b) return fail(b.error());
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      auto r = Reader<T>::read(item);
      if (!r) return fail(r.error());
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  }
};

// ---- option records -------------------------------------------------------------------------
//
// A record type declares `static constexpr std::string_view record_name` and
// `static constexpr auto record_fields = std::make_tuple(field("snake_key", &T::member), ...)`.
// It is read from a JSON object by its keys (unknown keys ignored) or from a JSON array of all
// its values in declaration order. A field whose member is std::optional may be absent or null;
// a `defaulted` field may be absent and keeps the member's initial value.

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  bool defaulted;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, false};
}

template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
  return {key, member, true};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept RecordType = requires {
  T::record_name;
  T::record_fields;
};

// A record whose reader must refuse a field given twice declares
// `static constexpr bool refuses_repeated_fields = true`. Object values are parsed with the
// last repeat winning, so the refusal works from what the argument parser noted.
template <class T>
struct record_of {
  using type = T;
};
template <class T>
struct record_of<std::optional<T>> {
  using type = T;
};

template <class T>
concept RefusesRepeatedFields = RecordType<typename record_of<T>::type> && requires {
  requires record_of<T>::type::refuses_repeated_fields;
};

template <class T>
bool is_record_field(std::string_view key) {
  using R = typename record_of<T>::type;
  return std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, R::record_fields);
}

// A record as the JSON object its reader takes: the fields of `record_fields` in their order,
// an empty std::optional as null. A record that is both read and written keeps one table.
template <RecordType T>
Json record_json(const T& record) {
  Json out = Json::object();
  const auto put = [&](const auto& f) {
    const auto& value = record.*(f.member);
    if constexpr (is_optional<std::decay_t<decltype(value)>>::value)
      out[std::string(f.key)] = json_or_null(value);
    else
      out[std::string(f.key)] = value;
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, T::record_fields);
  return out;
}

template <RecordType T>
struct Reader<T> {
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(T::record_fields)>>;

  static Result<T> read(const Json& v) {
    if (v.is_object()) return from_object(v);
    if (v.is_array()) return from_array(v);
    return fail(invalid_type(v, fmt::format("struct {}", T::record_name)));
  }

 private:
  static Result<T> from_object(const Json& v) {
    T out{};
    // The fold stops at the first field that fails; `error` holds its text.
    std::string error;
    std::apply([&](const auto&... f) { (void)((error = read_object_field(v, f, out), error.empty()) && ...); },
               T::record_fields);
    if (!error.empty()) return fail(error);
    return out;
  }

  template <class F>
  static std::string read_object_field(const Json& v, const F& f, T& out) {
    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
    auto it = v.find(f.key);
    if (it == v.end()) {
      if (is_optional<Member>::value || f.defaulted) return {};
      return fmt::format("missing field `{}`", f.key);
    }
    auto r = Reader<Member>::read(*it);
    if (!r) return r.error();
    out.*(f.member) = std::move(*r);
    return {};
  }

  static Result<T> from_array(const Json& v) {
    if (v.size() > field_count)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    T out{};
    std::string error;
    std::size_t index = 0;
    std::apply([&](const auto&... f) { (void)((error = read_array_field(v, index++, f, out), error.empty()) && ...); },
               T::record_fields);
    if (!error.empty()) return fail(error);
    return out;
  }

  template <class F>
  static std::string read_array_field(const Json& v, std::size_t index, const F& f, T& out) {
    using Member = std::remove_reference_t<decltype(out.*(f.member))>;
    if (index >= v.size())
      return fmt::format("invalid length {}, expected struct {} with {} elements", index, T::record_name, field_count);
    auto r = Reader<Member>::read(v[index]);
    if (!r) return r.error();
    out.*(f.member) = std::move(*r);
    return {};
  }
};

}  // namespace orbin::json_read
