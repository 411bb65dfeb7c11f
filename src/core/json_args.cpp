#include "core/json_args.hpp"

#include <vector>

namespace orbin {
namespace {

// A DOM builder that collects the elements of every array at depth two (the values of the
// argument object's keys) as bytes while they are all integers 0-255.
class ArgumentsBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit ArgumentsBuilder(Json& root) : root_(root) {}

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override {
    if (collecting_ && v >= 0 && v <= 255) return byte(static_cast<std::uint8_t>(v));
    return value(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (collecting_ && v <= 255) return byte(static_cast<std::uint8_t>(v));
    return value(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t& v) override { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    Json* slot = place(Json::object());
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* slot = place(Json::array());
    stack_.push_back(slot);
    // Byte collection applies to arrays that are values of the root object.
    collecting_ = stack_.size() == 2 && stack_[0]->is_object();
    bytes_.clear();
    return true;
  }
  bool end_array() override {
    if (collecting_) {
      *stack_.back() = bytes_.empty() ? Json::array() : Json::binary(std::move(bytes_));
      bytes_ = {};
      collecting_ = false;
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool byte(std::uint8_t b) {
    bytes_.push_back(b);
    return true;
  }
  // A non-byte element ends collection: the bytes so far become ordinary numbers again.
  void stop_collecting() {
    collecting_ = false;
    Json& array = *stack_.back();
    for (std::uint8_t b : bytes_) array.push_back(b);
    bytes_.clear();
  }
  bool value(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (collecting_) stop_collecting();
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  Json& root_;
  std::vector<Json*> stack_;
  string_t key_;
  bool collecting_ = false;
  std::vector<std::uint8_t> bytes_;
  std::string error_;
};

}  // namespace

Result<Json> parse_call_arguments(std::string_view json_text) {
  Json root;
  ArgumentsBuilder builder(root);
  if (!Json::sax_parse(json_text, &builder)) return fail(builder.error());
  return root;
}

}  // namespace orbin
