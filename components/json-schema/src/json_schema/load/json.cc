// JSON values and their reader.
//
// The reader drives nlohmann's SAX parser (itself iterative) and builds the
// tree with an explicit stack of open containers, refusing documents nested
// deeper than the caller's bound. Copy, equality, destruction and printing of
// values walk with explicit stacks too: a value built by other code may be
// deeper than anything the reader accepts, and none of them may exhaust the
// native stack.
#include "json_schema/load/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/text_position.h"

namespace quenlor::json_schema {
namespace {

// Objects this large answer lookups through a hash index.
constexpr std::size_t kIndexThreshold = 16;

}  // namespace

template <typename T>
JsonValue JsonValue::holding(T value) {
  JsonValue v;
  v.data_.emplace<T>(std::move(value));
  return v;
}

JsonValue JsonValue::boolean(bool value) { return holding(value); }

JsonValue JsonValue::u64(std::uint64_t value) { return holding(value); }

JsonValue JsonValue::i64(std::int64_t value) {
  if (value >= 0) return u64(static_cast<std::uint64_t>(value));
  return holding(value);
}

JsonValue JsonValue::f64(double value) { return holding(value); }

JsonValue JsonValue::string(std::string value) { return holding(std::move(value)); }

JsonValue JsonValue::array(Array items) { return holding(std::make_unique<Array>(std::move(items))); }

JsonValue JsonValue::object(JsonObject members) { return holding(std::make_unique<JsonObject>(std::move(members))); }

JsonValue::JsonValue(const JsonValue& other) {
  // Each pair is (source, destination whose children are still to be
  // filled); containers are sized first, so destinations never move.
  std::vector<std::pair<const JsonValue*, JsonValue*>> pending;
  pending.emplace_back(&other, this);
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    switch (src->kind()) {
      case Kind::Array: {
        const Array& items = *std::get<std::unique_ptr<Array>>(src->data_);
        auto copy = std::make_unique<Array>(items.size());
        for (std::size_t i = items.size(); i-- > 0;) pending.emplace_back(&items[i], &(*copy)[i]);
        dst->data_ = std::move(copy);
        break;
      }
      case Kind::Object: {
        const JsonObject& members = *std::get<std::unique_ptr<JsonObject>>(src->data_);
        auto copy = std::make_unique<JsonObject>();
        copy->members_.reserve(members.size());
        for (const auto& [name, value] : members.members_) copy->members_.emplace_back(name, JsonValue());
        if (members.index_) copy->index_ = std::make_unique<absl::flat_hash_map<std::string, std::uint32_t>>(*members.index_);
        for (std::size_t i = members.size(); i-- > 0;) {
          pending.emplace_back(&members.members_[i].second, &copy->members_[i].second);
        }
        dst->data_ = std::move(copy);
        break;
      }
      case Kind::Null: dst->data_ = std::monostate{}; break;
      case Kind::Bool: dst->data_ = std::get<bool>(src->data_); break;
      case Kind::U64: dst->data_ = std::get<std::uint64_t>(src->data_); break;
      case Kind::I64: dst->data_ = std::get<std::int64_t>(src->data_); break;
      case Kind::F64: dst->data_ = std::get<double>(src->data_); break;
      case Kind::String: dst->data_ = std::get<std::string>(src->data_); break;
    }
  }
}

JsonValue::JsonValue(JsonValue&& other) noexcept : data_(std::move(other.data_)) { other.data_ = std::monostate{}; }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value's own subtree: take it out first.
    Data taken = std::move(other.data_);
    other.data_ = std::monostate{};
    JsonValue old;
    old.data_ = std::move(data_);
    data_ = std::move(taken);
  }
  return *this;
}

JsonValue::~JsonValue() {
  // Children are moved out into one work list and emptied there, so every
  // destructor below this one meets a value without children.
  auto has_children = [](const JsonValue& v) {
    if (v.kind() == Kind::Array) {
      const auto& items = std::get<std::unique_ptr<Array>>(v.data_);
      return items != nullptr && !items->empty();
    }
    if (v.kind() == Kind::Object) {
      const auto& members = std::get<std::unique_ptr<JsonObject>>(v.data_);
      return members != nullptr && !members->empty();
    }
    return false;
  };
  if (!has_children(*this)) return;
  std::vector<JsonValue> pending;
  auto take_children = [&](JsonValue& v) {
    if (v.kind() == Kind::Array) {
      Array& items = *std::get<std::unique_ptr<Array>>(v.data_);
      for (JsonValue& item : items) {
        if (has_children(item)) pending.push_back(std::move(item));
      }
      items.clear();
    } else if (v.kind() == Kind::Object) {
      JsonObject& object = *std::get<std::unique_ptr<JsonObject>>(v.data_);
      for (auto& member : object.members_) {
        if (has_children(member.second)) pending.push_back(std::move(member.second));
      }
      object.members_.clear();
      object.index_.reset();
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

bool JsonValue::as_bool() const {
  QUENLOR_INVARIANT(kind() == Kind::Bool, "JSON value is not a boolean");
  return std::get<bool>(data_);
}

std::uint64_t JsonValue::as_u64() const {
  QUENLOR_INVARIANT(kind() == Kind::U64, "JSON value is not an unsigned integer");
  return std::get<std::uint64_t>(data_);
}

std::int64_t JsonValue::as_i64() const {
  QUENLOR_INVARIANT(kind() == Kind::I64, "JSON value is not a negative integer");
  return std::get<std::int64_t>(data_);
}

double JsonValue::as_f64() const {
  QUENLOR_INVARIANT(kind() == Kind::F64, "JSON value is not a float");
  return std::get<double>(data_);
}

double JsonValue::number_as_f64() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::I64: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::F64: return std::get<double>(data_);
    default: fail_internal_invariant("JSON value is not a number");
  }
}

const std::string& JsonValue::as_string() const {
  QUENLOR_INVARIANT(kind() == Kind::String, "JSON value is not a string");
  return std::get<std::string>(data_);
}

const JsonValue::Array& JsonValue::as_array() const {
  QUENLOR_INVARIANT(kind() == Kind::Array, "JSON value is not an array");
  return *std::get<std::unique_ptr<Array>>(data_);
}

JsonValue::Array& JsonValue::as_array() {
  QUENLOR_INVARIANT(kind() == Kind::Array, "JSON value is not an array");
  return *std::get<std::unique_ptr<Array>>(data_);
}

const JsonObject& JsonValue::as_object() const {
  QUENLOR_INVARIANT(kind() == Kind::Object, "JSON value is not an object");
  return *std::get<std::unique_ptr<JsonObject>>(data_);
}

JsonObject& JsonValue::as_object() {
  QUENLOR_INVARIANT(kind() == Kind::Object, "JSON value is not an object");
  return *std::get<std::unique_ptr<JsonObject>>(data_);
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  using Kind = JsonValue::Kind;
  std::vector<std::pair<const JsonValue*, const JsonValue*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Kind::U64:
        if (x->as_u64() != y->as_u64()) return false;
        break;
      case Kind::I64:
        if (x->as_i64() != y->as_i64()) return false;
        break;
      case Kind::F64:
        if (!(x->as_f64() == y->as_f64())) return false;
        break;
      case Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Kind::Array: {
        const auto& xs = x->as_array();
        const auto& ys = y->as_array();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Kind::Object: {
        const auto& xs = x->as_object();
        const auto& ys = y->as_object();
        if (xs.size() != ys.size()) return false;
        for (const auto& [name, value] : xs) {
          const JsonValue* other = ys.find(name);
          if (other == nullptr) return false;
          pending.emplace_back(&value, other);
        }
        break;
      }
    }
  }
  return true;
}

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  if (other.index_) index_ = std::make_unique<absl::flat_hash_map<std::string, std::uint32_t>>(*other.index_);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const JsonValue* JsonObject::find(std::string_view name) const {
  if (index_) {
    auto it = index_->find(absl::string_view(name.data(), name.size()));
    return it == index_->end() ? nullptr : &members_[it->second].second;
  }
  for (const auto& member : members_) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view name) {
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->find(name));
}

JsonValue& JsonObject::set(std::string name, JsonValue value) {
  if (JsonValue* present = find(name)) {
    *present = std::move(value);
    return *present;
  }
  QUENLOR_INVARIANT(members_.size() < UINT32_MAX, "JSON object has too many members");
  if (index_) index_->emplace(name, static_cast<std::uint32_t>(members_.size()));
  members_.emplace_back(std::move(name), std::move(value));
  if (!index_ && members_.size() >= kIndexThreshold) {
    index_ = std::make_unique<absl::flat_hash_map<std::string, std::uint32_t>>();
    index_->reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
      index_->emplace(members_[i].first, static_cast<std::uint32_t>(i));
    }
  }
  return members_.back().second;
}

namespace {

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::size_t max_nesting) : max_nesting_(max_nesting) {}
  bool null() override { return leaf(JsonValue()); }
  bool boolean(bool b) override { return leaf(JsonValue::boolean(b)); }
  bool number_integer(number_integer_t value) override { return leaf(JsonValue::i64(value)); }
  bool number_unsigned(number_unsigned_t value) override { return leaf(JsonValue::u64(value)); }
  bool number_float(number_float_t value, const string_t&) override {
    // Integers beyond 64 bits arrive here too, already converted.
    if (!std::isfinite(value)) return fail("number out of range");
    return leaf(JsonValue::f64(value));
  }
  bool string(string_t& s) override { return leaf(JsonValue::string(std::move(s))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(JsonValue::object({})); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array({})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag and its own
    // "parse error at line 1, column 2: " lead: the place is appended below.
    if (!text.empty() && text[0] == '[') {
      std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    if (text.starts_with("parse error")) {
      std::size_t end = text.find(": ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    error_position = position;
    return fail(std::move(text));
  }

  std::optional<std::string> error;
  // Bytes read when the reader failed; none when a callback refused a value
  // (the caller then takes the bytes read so far).
  std::optional<std::size_t> error_position;
  std::optional<JsonValue> root;

 private:
  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }
  bool leaf(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.is_array()) {
      top.as_array().push_back(std::move(v));
    } else {
      top.as_object().set(std::move(pending_key_), std::move(v));
    }
    return true;
  }
  bool open(JsonValue container) {
    if (stack_.size() >= max_nesting_) {
      return fail("document nested deeper than " + std::to_string(max_nesting_) + " levels (raise " +
                  kMaxJsonNestingVariable + " to allow more)");
    }
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(container));
    return true;
  }
  bool close() {
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return leaf(std::move(done));
  }

  std::size_t max_nesting_;
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
};

void write_quoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    if (const char* escape = short_escape(c)) {
      out += escape;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

Expected<JsonValue, std::string> read_json(std::string_view text, std::size_t max_nesting) {
  Builder builder(max_nesting);
  std::size_t consumed = 0;
  // The count places a value a callback refused (nesting, range).
  const bool ok = nlohmann::json::sax_parse(ByteCountingIterator(text.data(), text.data(), &consumed),
                                            ByteCountingIterator(text.data() + text.size(), text.data(), &consumed),
                                            &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.root) {
    return Unexpected(builder.error.value_or(std::string("unexpected end of input")) +
                      text_location(text, builder.error_position.value_or(consumed)));
  }
  return std::move(*builder.root);
}

Expected<JsonValue, std::string> parse_json(std::string_view text, std::size_t max_nesting) {
  Expected<JsonValue, std::string> value = read_json(text, max_nesting);
  if (!value) return Unexpected("invalid JSON: " + std::move(value).error());
  return value;
}

std::string to_json_text(const JsonValue& value) {
  using Kind = JsonValue::Kind;
  // A frame is a container being written and the index of its next child.
  struct Frame {
    const JsonValue* value;
    std::size_t next;
  };
  std::string out;
  std::vector<Frame> frames;
  auto write = [&](const JsonValue& v) {
    switch (v.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
      case Kind::U64: out += std::to_string(v.as_u64()); break;
      case Kind::I64: out += std::to_string(v.as_i64()); break;
      case Kind::F64: {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, v.as_f64());
        std::string_view digits(buffer, result.ptr - buffer);
        out += digits;
        if (digits.find_first_of(".eEn") == std::string_view::npos) out += ".0";
        break;
      }
      case Kind::String: write_quoted(v.as_string(), out); break;
      case Kind::Array: out.push_back('['); frames.push_back({&v, 0}); break;
      case Kind::Object: out.push_back('{'); frames.push_back({&v, 0}); break;
    }
  };
  write(value);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    const JsonValue& container = *frame.value;
    const std::size_t i = frame.next++;
    const bool array = container.is_array();
    if (i == (array ? container.as_array().size() : container.as_object().size())) {
      out.push_back(array ? ']' : '}');
      frames.pop_back();
      continue;
    }
    if (i > 0) out.push_back(',');
    if (array) {
      write(container.as_array()[i]);
    } else {
      const auto& [key, member] = container.as_object().at(i);
      write_quoted(key, out);
      out.push_back(':');
      write(member);
    }
  }
  return out;
}

}  // namespace quenlor::json_schema
