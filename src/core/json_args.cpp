#include "core/json_args.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace orbin {
namespace {

// A byte array found in the argument text.
struct ByteArray {
  std::size_t begin;    // offset of '['
  std::size_t end;      // offset just past ']'
  std::size_t ordinal;  // how many '[' outside strings come before it: the parser meets arrays in this order
  Bytes bytes;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

unsigned digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// Appends values to a byte vector through a raw pointer. Past its first few thousand values
// an array is taken to be a payload: it grows at once to what the rest of the text could hold
// at three characters a value, then by doubling.
class ByteSink {
 public:
  ByteSink(Bytes& out, std::size_t text_left) : out_(out), text_left_(text_left) {
    out_.resize(4096);
    w_ = out_.data();
    cap_ = w_ + out_.size();
  }
  void push(unsigned value) {
    if (w_ == cap_) grow();
    *w_++ = static_cast<std::uint8_t>(value);
  }
  void finish() { out_.resize(static_cast<std::size_t>(w_ - out_.data())); }

 private:
  void grow() {
    std::size_t used = static_cast<std::size_t>(w_ - out_.data());
    out_.resize(std::max(used * 2, std::exchange(text_left_, 0) / 3));
    w_ = out_.data() + used;
    cap_ = out_.data() + out_.size();
  }
  Bytes& out_;
  std::size_t text_left_;
  std::uint8_t* w_;
  std::uint8_t* cap_;
};

// The high bit of every byte of `x` that is zero.
std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & low7) + low7) | x | low7);
}

// Takes elements of the compact form "d,", "dd,", "ddd," starting at `elem`, finding the
// commas eight characters at a time so that no element waits for the one before it. Answers
// where it stopped: the start of the first element it did not take.
const char* take_compact_run(const char* elem, const char* end, ByteSink& sink) {
  if constexpr (std::endian::native != std::endian::little) return elem;
  constexpr std::uint64_t commas8 = 0x2C2C2C2C2C2C2C2CULL;
  for (const char* p = elem; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    for (std::uint64_t commas = zero_bytes(word ^ commas8); commas; commas &= commas - 1) {
      const char* comma = p + (std::countr_zero(commas) >> 3);
      auto length = static_cast<std::size_t>(comma - elem);
      if (length == 0 || length > 3) return elem;
      // Only the element's own characters are read: the comma may be the last one in the text.
      unsigned c0 = digit(elem[0]);
      unsigned c1 = length >= 2 ? digit(elem[1]) : 0;
      unsigned c2 = length == 3 ? digit(elem[2]) : 0;
      unsigned value = length == 3 ? c0 * 100 + c1 * 10 + c2 : length == 2 ? c0 * 10 + c1 : c0;
      // JSON allows no leading zero.
      bool valid = c0 <= 9 && (length < 2 || (c1 <= 9 && c0 != 0)) && (length < 3 || c2 <= 9) && value <= 255;
      if (!valid) return elem;
      sink.push(value);
      elem = comma + 1;
    }
  }
  return elem;
}

// Reads an array of JSON integers 0-255 starting at the '[' at `start`; on success `out` holds
// the values and the answer is the offset just past ']'.
std::optional<std::size_t> scan_byte_array(std::string_view s, std::size_t start, Bytes& out) {
  const char* p = s.data() + start + 1;
  const char* const end = s.data() + s.size();
  ByteSink sink(out, static_cast<std::size_t>(end - p));
  while (p < end && is_space(*p)) ++p;
  if (p < end && *p == ']') return std::nullopt;
  while (true) {
    p = take_compact_run(p, end, sink);
    // One element in any JSON spelling, and what follows it.
    while (p < end && is_space(*p)) ++p;
    if (p == end || digit(*p) > 9) return std::nullopt;
    unsigned value = digit(*p++);
    for (int digits = 1; p < end && digit(*p) <= 9; ++digits) {
      if (digits == 3 || value == 0) return std::nullopt;
      value = value * 10 + digit(*p++);
    }
    if (value > 255) return std::nullopt;
    sink.push(value);
    while (p < end && is_space(*p)) ++p;
    if (p == end) return std::nullopt;
    char c = *p++;
    if (c == ',') continue;
    if (c != ']') return std::nullopt;
    sink.finish();
    return static_cast<std::size_t>(p - s.data());
  }
}

// The non-empty arrays of integers 0-255 that are values of the root object, read by a
// scanner that follows strings and nesting exactly as the parser will.
std::vector<ByteArray> find_byte_arrays(std::string_view s) {
  std::vector<ByteArray> found;
  std::size_t first = 0;
  while (first < s.size() && is_space(s[first])) ++first;
  if (first == s.size() || s[first] != '{') return found;
  std::size_t ordinal = 0;
  int depth = 0;
  Bytes scratch;
  for (std::size_t i = first; i < s.size(); ++i) {
    switch (s[i]) {
      case '"':
        for (++i; i < s.size() && s[i] != '"'; ++i)
          if (s[i] == '\\') ++i;
        break;
      case '{':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case '[':
        if (depth == 1) {
          if (auto end = scan_byte_array(s, i, scratch)) {
            found.push_back({i, *end, ordinal++, std::move(scratch)});
            scratch = Bytes();
            i = *end - 1;
            break;
          }
        }
        ++ordinal;
        ++depth;
        break;
      default:
        break;
    }
  }
  return found;
}

}  // namespace

Result<Json> parse_call_arguments(std::string_view json_text, std::vector<RepeatedKey>* repeated_keys) {
  std::vector<ByteArray> arrays = find_byte_arrays(json_text);
  // Each byte array is parsed as an empty one and filled in when the parser closes it.
  std::string rest;
  if (!arrays.empty()) {
    std::size_t from = 0;
    for (const auto& a : arrays) {
      rest.append(json_text.substr(from, a.begin - from));
      rest.append("[]");
      from = a.end;
    }
    rest.append(json_text.substr(from));
  }
  const std::string_view parsed_text = arrays.empty() ? json_text : std::string_view(rest);
  Json value;
  if (arrays.empty() && !repeated_keys) {
    value = Json::parse(parsed_text, nullptr, false);
  } else {
    std::vector<std::size_t> open;
    std::size_t next_ordinal = 0, next_array = 0;
    // Keys of the argument object being read (depth 2), and the argument it belongs to.
    std::string argument;
    std::vector<std::string> seen;
    Json::parser_callback_t fill = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::array_start) {
        open.push_back(next_ordinal++);
      } else if (event == Json::parse_event_t::array_end) {
        std::size_t ordinal = open.back();
        open.pop_back();
        if (next_array < arrays.size() && arrays[next_array].ordinal == ordinal)
          parsed = Json::binary(std::move(arrays[next_array++].bytes));
      } else if (repeated_keys && event == Json::parse_event_t::key) {
        if (depth == 1) {
          argument = parsed.get<std::string>();
          seen.clear();
        } else if (depth == 2) {
          std::string key = parsed.get<std::string>();
          if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
            seen.push_back(std::move(key));
          } else {
            RepeatedKey repeat{argument, std::move(key)};
            if (std::find(repeated_keys->begin(), repeated_keys->end(), repeat) == repeated_keys->end())
              repeated_keys->push_back(std::move(repeat));
          }
        }
      } else if (event == Json::parse_event_t::object_start && depth == 1) {
        seen.clear();
      }
      return true;
    };
    value = Json::parse(parsed_text, fill, false);
  }
  if (!value.is_discarded()) return value;
  // The fault as the parser describes it, with positions in the text as sent.
  try {
    Json reparsed = Json::parse(json_text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return fail("parse error");
}

}  // namespace orbin
