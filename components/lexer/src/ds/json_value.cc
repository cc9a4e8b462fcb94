// Builds the JSON tree of json_value.h from text with an explicit stack of
// open containers, so that neither parsing nor the tree depend on recursion
// beyond MAX_JSON_DEPTH.
#include "ds/json_value.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quenlor::lexer::json {
namespace {

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return leaf(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return leaf(std::move(v));
  }
  bool number_integer(number_integer_t value) override { return number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& raw) override { return number(raw); }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return leaf(std::move(v));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  std::optional<std::string> error;
  std::optional<Value> root;

 private:
  // nlohmann reports integers through number_integer/number_unsigned without
  // their text; digits are regenerated from the value, which is exact. Integers
  // beyond 64 bits arrive through number_float with their raw text.
  bool number(const std::string& raw) {
    Value v;
    v.kind = Value::Kind::Number;
    v.text = raw;
    return leaf(std::move(v));
  }
  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }
  bool leaf(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(pending_key_), std::move(v));
    }
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= MAX_JSON_DEPTH) return fail("JSON nesting is too deep");
    keys_.push_back(std::move(pending_key_));
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return leaf(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
};

}  // namespace

Value::Value() = default;

Expected<Value, std::string> parse(std::string_view text) {
  Builder builder;
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.root) {
    return Unexpected(builder.error.value_or(std::string("invalid JSON")));
  }
  return std::move(*builder.root);
}

std::string invalid_type(const Value& value, std::string_view expected) {
  std::string got;
  switch (value.kind) {
    case Value::Kind::Null: got = "unit value"; break;
    case Value::Kind::Bool: got = value.boolean ? "boolean `true`" : "boolean `false`"; break;
    case Value::Kind::Number:
      got = value.text.find_first_of(".eE") == std::string::npos ? "integer `" + value.text + "`"
                                                                  : "floating point `" + value.text + "`";
      break;
    case Value::Kind::String: got = "string \"" + value.text + "\""; break;
    case Value::Kind::Array: got = "sequence"; break;
    case Value::Kind::Object: got = "map"; break;
  }
  return "invalid type: " + got + ", expected " + std::string(expected);
}

Expected<unsigned __int128, std::string> unsigned_integer(const Value& value, unsigned __int128 max,
                                                          std::string_view expected) {
  if (value.kind != Value::Kind::Number) return Unexpected(invalid_type(value, expected));
  const std::string& digits = value.text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return Unexpected(std::string("number out of range"));
  }
  unsigned __int128 result = 0;
  for (char c : digits) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (result > (max - digit) / 10) return Unexpected(std::string("number out of range"));
    result = result * 10 + digit;
  }
  return result;
}

}  // namespace quenlor::lexer::json
