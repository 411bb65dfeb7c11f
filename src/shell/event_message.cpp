// Bridge messages: the JSON text of an event with its long strings taken out.
#include "shell/event_message.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/answer.hpp"
#include "core/json_writer.hpp"
#include "text/utf8.hpp"

namespace orbin::shell {
namespace {

// Long strings cross beside a message's JSON text, not inside it: the page takes them as they
// are instead of parsing their escapes, which was most of its work for terminal output. The text
// keeps a null in each one's place and comes with the paths to those places, in the order of
// the strings; the page puts them back.
constexpr std::size_t kSideStringMin = 256;

// A string's length as the page counts it: UTF-16 code units of valid UTF-8, one for each byte
// that is not a continuation byte (10xxxxxx) and one more for each lead of four (11110xxx).
// Eight bytes at a time: these strings are a terminal's whole output.
std::size_t utf16_units(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t units = text.size();
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + pos, 8);
    if ((w & kHigh) == 0) continue;
    // Bit 7 of each byte, masked with the bits below it shifted up into its place.
    units -= static_cast<std::size_t>(std::popcount(w & ~(w << 1) & kHigh));
    units += static_cast<std::size_t>(std::popcount(w & (w << 1) & (w << 2) & (w << 3) & kHigh));
  }
  for (; pos < text.size(); ++pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    units -= (c & 0xC0) == 0x80;
    units += c >= 0xF0;
  }
  return units;
}

// The JSON as the library writes it with invalid UTF-8 replaced (strings through the faster
// string writer) and a null for each long string.
class MessageWriter {
 public:
  explicit MessageWriter(EventMessage& out) : out_(out) {}

  void write_message(std::string_view event, const Json& payload) {
    std::string& text = out_.message;
    text = "{\"event\":";
    append_json_string(text, event);
    text += ",\"payload\":";
    path_.push_back("\"payload\"");
    write(payload);
    text += "}]";
    paths_ += "],";
    text.insert(0, "[" + paths_);
    out_.lengths += ']';
  }

 private:
  void write(const Json& value) {
    std::string& text = out_.message;
    switch (value.type()) {
      case Json::value_t::object:
        text += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (it != value.begin()) text += ',';
          std::size_t key_start = text.size();
          write_string(it.key());
          path_.push_back(text.substr(key_start));
          text += ':';
          write(it.value());
          path_.pop_back();
        }
        text += '}';
        return;
      case Json::value_t::array:
        text += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (i > 0) text += ',';
          path_.push_back(std::to_string(i));
          write(value[i]);
          path_.pop_back();
        }
        text += ']';
        return;
      case Json::value_t::string:
        if (!cut(value.get_ref<const std::string&>())) write_string(value.get_ref<const std::string&>());
        return;
      default:
        text += value.dump();
    }
  }

  void write_string(const std::string& value) {
    if (utf8::is_valid(value)) return append_json_string(out_.message, value);
    out_.message += json_text(value);
  }

  // Moves a long string beside the text. One that holds a NUL stays inside: the side strings
  // cross as one C string.
  bool cut(const std::string& value) {
    if (value.size() < kSideStringMin || value.find('\0') != std::string::npos || !utf8::is_valid(value)) return false;
    out_.message += "null";
    bool first = paths_.size() == 1;
    paths_ += first ? "[" : ",[";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) paths_ += ',';
      paths_ += path_[i];
    }
    paths_ += ']';
    out_.lengths += first ? "" : ",";
    out_.lengths += std::to_string(utf16_units(value));
    out_.side += value;
    return true;
  }

  EventMessage& out_;
  std::vector<std::string> path_;  // JSON texts of the keys and indices down to the value
  std::string paths_ = "[";
};

}  // namespace

EventMessage write_event_message(std::string_view event, const Json& payload) {
  EventMessage out;
  MessageWriter(out).write_message(event, payload);
  return out;
}

}  // namespace orbin::shell
