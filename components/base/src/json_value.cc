// Builds the JSON tree of json_value.h from text with an explicit stack of
// open containers, so that neither parsing nor the tree depend on recursion
// beyond MAX_JSON_DEPTH.
#include "quenlor/base/json_value.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "quenlor/invariant/text_position.h"

namespace quenlor::base::json {
namespace {

using CountingIterator = ByteCountingIterator;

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
    pending_key_end_ = consumed;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position = position;
    return fail(ex.what());
  }

  std::optional<std::string> error;
  std::optional<Value> root;
  std::string_view text;
  std::size_t consumed = 0;  // bytes the parser has read
  std::size_t error_position = 0;
  bool too_deep = false;

 private:
  // nlohmann reports integers through number_integer/number_unsigned without
  // their text; digits are regenerated from the value, which is exact. Integers
  // beyond 64 bits arrive through number_float with their raw text.
  bool number(const std::string& raw) {
    Value v;
    v.kind = Value::Kind::Number;
    v.text = raw;
    // The parser reads one byte past a number before reporting it, unless the
    // text ends there.
    std::size_t end = consumed;
    if (end > 0 && end <= text.size() &&
        std::string_view("0123456789+-.eE").find(text[end - 1]) == std::string_view::npos) {
      --end;
    }
    v.end = end;
    return leaf(std::move(v));
  }
  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }
  bool leaf(Value v) {
    if (v.kind != Value::Kind::Number && v.kind != Value::Kind::Array && v.kind != Value::Kind::Object) {
      v.end = consumed;
    }
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      if (v.kind != Value::Kind::Array && v.kind != Value::Kind::Object) v.key_end = pending_key_end_;
      top.members.emplace_back(std::move(pending_key_), std::move(v));
    }
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= MAX_JSON_DEPTH) {
      too_deep = true;
      error_position = consumed;
      return fail("JSON nesting is too deep");
    }
    keys_.push_back(std::move(pending_key_));
    Value v;
    v.kind = kind;
    v.key_end = pending_key_end_;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    done.end = consumed;
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return leaf(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
};

bool run(std::string_view text, Builder& builder) {
  builder.text = text;
  CountingIterator first(text.data(), text.data(), &builder.consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &builder.consumed);
  return nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
}

}  // namespace

Value::Value() = default;

Expected<Value, std::string> parse(std::string_view text) {
  Builder builder;
  bool ok = run(text, builder);
  if (!ok || !builder.root) {
    return Unexpected(builder.error.value_or(std::string("invalid JSON")));
  }
  return std::move(*builder.root);
}

std::string location(std::string_view text, std::size_t offset) { return text_location(text, offset); }

Expected<Value, std::string> parse_located(std::string_view text) {
  Builder builder;
  if (run(text, builder) && builder.root) return std::move(*builder.root);
  if (builder.too_deep) return Unexpected("recursion limit exceeded" + location(text, builder.error_position));
  const std::string what = builder.error.value_or(std::string());
  if (builder.root && what.find("expected end of input") != std::string::npos) {
    // A complete value followed by more than white space.
    std::size_t at = text.find_first_not_of(" \t\r\n", builder.root->end);
    return Unexpected("trailing characters" + location(text, at == std::string_view::npos ? text.size() : at + 1));
  }
  if (builder.error_position >= text.size() || what.find("end of input") != std::string::npos) {
    return Unexpected("EOF while parsing a value" + location(text, text.size()));
  }
  // nlohmann's text after its "[json.exception...] parse error at ...: " prefix.
  std::size_t colon = what.find(": ");
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  return Unexpected(message + location(text, builder.error_position));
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

Expected<std::vector<const Value*>, std::string> struct_fields(const Value& value, std::string_view expected,
                                                               std::initializer_list<std::string_view> fields,
                                                               std::size_t required) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.kind == Value::Kind::Array) {
    if (value.items.size() != fields.size()) {
      return Unexpected("invalid length " + std::to_string(value.items.size()) + ", expected " + std::string(expected) +
                        " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.kind != Value::Kind::Object) return Unexpected(invalid_type(value, expected));
  for (const auto& [key, member] : value.members) {
    auto it = std::find(fields.begin(), fields.end(), key);
    if (it == fields.end()) continue;
    const Value*& slot = out[static_cast<std::size_t>(it - fields.begin())];
    if (slot) return Unexpected("duplicate field `" + key + "`");
    slot = &member;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) return Unexpected("missing field `" + std::string(fields.begin()[i]) + "`");
  }
  return out;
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

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace quenlor::base::json
