// Binary and JSON forms of lexer expressions; see expr_record.h.
#include "quenlor/lexer/expr_record.h"

#include <algorithm>
#include <array>
#include <memory>

#include "ds/json_forms.h"
#include "quenlor/lexer/dfa_wire.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t VARIANT_COUNT = 10;
constexpr std::size_t MIN_EXPR_BYTES = 4;  // a bare variant index

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

std::string tag_error(std::uint8_t tag) { return "tag for enum is not valid, found " + std::to_string(tag); }

Expected<bool, std::string> read_tag(base::RecordReader& in) {
  auto tag = in.u8();
  if (!tag) return Unexpected(std::move(tag.error()));
  if (*tag > 1) return Unexpected(tag_error(*tag));
  return *tag == 1;
}

// The class and DFA leaves from their decoded bodies, shared by the binary
// and the JSON reader; a DFA of no states is no language and is refused.
Expected<Expr, std::string> class_leaf(Expected<base::U8Set, std::string> set) {
  if (!set) return Unexpected(std::move(set.error()));
  return Expr::u8class(*set);
}
Expected<Expr, std::string> dfa_leaf(Expected<DFA, std::string> dfa) {
  if (!dfa) return Unexpected(std::move(dfa.error()));
  if (dfa->num_states() == 0) return Unexpected(std::string("lexer expression DFA has no states"));
  return Expr::dfa(std::make_shared<const DFA>(std::move(*dfa)));
}

// A node whose children are still being read.
struct Pending {
  std::uint32_t variant;
  std::uint64_t expected;  // children still to come, in total
  std::vector<Expr> children;
};

Expected<Expr, std::string> read_leaf(std::uint32_t index, base::RecordReader& in) {
  switch (index) {
    case 0: {
      auto n = in.u64();
      if (!n) return Unexpected(std::move(n.error()));
      if (*n > in.remaining()) return Unexpected(std::string(base::RecordReader::UNEXPECTED_END));
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*n));
      for (std::uint8_t& b : bytes) b = *in.u8();
      return Expr(Expr::U8Seq{std::move(bytes)});
    }
    case 1: return class_leaf(base::U8Set::read_record(in));
    case 2: return dfa_leaf(read_dfa_record(in));
    default:
      return Expr::epsilon();
  }
}

// Builds a node once all its children are read; Repeat reads its counts,
// which follow its body.
Expected<Expr, std::string> finish(Pending& node, base::RecordReader& in) {
  std::vector<Expr>& c = node.children;
  switch (node.variant) {
    case 3: return Expr::intersect(std::move(c[0]), std::move(c[1]));
    case 4: return Expr::seq(std::move(c));
    case 5: return Expr::choice(std::move(c));
    case 6: return Expr::exclude(std::move(c[0]), std::move(c[1]));
    case 7: {
      auto min = in.u64();
      if (!min) return Unexpected(std::move(min.error()));
      auto present = read_tag(in);
      if (!present) return Unexpected(std::move(present.error()));
      std::optional<std::uint64_t> max;
      if (*present) {
        auto value = in.u64();
        if (!value) return Unexpected(std::move(value.error()));
        max = *value;
      }
      return Expr::repeat(std::move(c[0]), *min, max);
    }
    default: return Expr::shared(std::move(c[0]));
  }
}

// Reads one expression with an explicit stack of pending nodes, so hostile
// nesting costs heap, not stack; `base` levels are already open around it.
Expected<Expr, std::string> read_expr_at(base::RecordReader& in, std::size_t base) {
  std::vector<Pending> stack;
  for (;;) {
    if (base + stack.size() >= MAX_EXPR_RECORD_DEPTH) {
      return Unexpected("lexer expression nests deeper than " + std::to_string(MAX_EXPR_RECORD_DEPTH) + " levels");
    }
    auto index = in.u32();
    if (!index) return Unexpected(std::move(index.error()));
    std::optional<Expr> done;
    switch (*index) {
      case 0:
      case 1:
      case 2:
      case 9: {
        auto leaf = read_leaf(*index, in);
        if (!leaf) return Unexpected(std::move(leaf.error()));
        done = std::move(*leaf);
        break;
      }
      case 3:
      case 6: stack.push_back({*index, 2, {}}); break;
      case 7:
      case 8: stack.push_back({*index, 1, {}}); break;
      case 4:
      case 5: {
        auto count = in.u64();
        if (!count) return Unexpected(std::move(count.error()));
        Pending node{*index, *count, {}};
        node.children.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / MIN_EXPR_BYTES)));
        stack.push_back(std::move(node));
        break;
      }
      default:
        return Unexpected("invalid value: integer `" + std::to_string(*index) +
                          "`, expected variant index 0 <= i < " + std::to_string(VARIANT_COUNT));
    }
    // Hand finished nodes up until one still waits for children.
    while (!done && !stack.empty() && stack.back().children.size() == stack.back().expected) {
      auto built = finish(stack.back(), in);
      if (!built) return Unexpected(std::move(built.error()));
      stack.pop_back();
      done = std::move(*built);
    }
    while (done) {
      if (stack.empty()) return std::move(*done);
      Pending& top = stack.back();
      top.children.push_back(std::move(*done));
      done.reset();
      if (top.children.size() < top.expected) break;
      auto built = finish(top, in);
      if (!built) return Unexpected(std::move(built.error()));
      stack.pop_back();
      done = std::move(*built);
    }
  }
}

Expected<std::vector<Expr>, std::string> read_items(base::RecordReader& in, std::size_t depth) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<Expr> items;
  items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / MIN_EXPR_BYTES)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto item = read_expr_at(in, depth);
    if (!item) return Unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

std::size_t expr_record_size(const Expr& expr) {
  return 4 + std::visit(Overload{
                            [](const Expr::U8Seq& v) -> std::size_t { return 8 + v.bytes.size(); },
                            [](const Expr::U8Class&) -> std::size_t { return 32; },
                            [](const Expr::Dfa& v) -> std::size_t { return dfa_record_size(*v.dfa); },
                            [](const Expr::Intersect& v) { return expr_record_size(*v.expr) + expr_record_size(*v.intersect); },
                            [](const Expr::Seq& v) { return exprs_record_size(v.items); },
                            [](const Expr::Choice& v) { return exprs_record_size(v.items); },
                            [](const Expr::Exclude& v) { return expr_record_size(*v.expr) + expr_record_size(*v.exclude); },
                            [](const Expr::Repeat& v) -> std::size_t {
                              return expr_record_size(*v.expr) + 9 + (v.max ? 8 : 0);
                            },
                            [](const Expr::Shared& v) { return expr_record_size(*v.expr); },
                            [](const Expr::Epsilon&) -> std::size_t { return 0; },
                        },
                        expr.node());
}

std::size_t exprs_record_size(std::span<const Expr> exprs) {
  std::size_t size = 8;
  for (const Expr& e : exprs) size += expr_record_size(e);
  return size;
}

std::size_t optional_exprs_record_size(const std::optional<std::vector<Expr>>& exprs) {
  return 1 + (exprs ? exprs_record_size(*exprs) : 0);
}

Expected<void, std::string> write_expr_record(const Expr& expr, base::RecordWriter& out) {
  out.u32(static_cast<std::uint32_t>(expr.index()));
  auto pair = [&out](const Expr& a, const Expr& b) -> Expected<void, std::string> {
    auto first = write_expr_record(a, out);
    if (!first) return first;
    return write_expr_record(b, out);
  };
  return std::visit(Overload{
                        [&](const Expr::U8Seq& v) -> Expected<void, std::string> {
                          out.u64(v.bytes.size());
                          for (std::uint8_t b : v.bytes) out.u8(b);
                          return {};
                        },
                        [&](const Expr::U8Class& v) -> Expected<void, std::string> {
                          v.set.write_record(out);
                          return {};
                        },
                        [&](const Expr::Dfa& v) { return write_dfa_record(*v.dfa, out); },
                        [&](const Expr::Intersect& v) { return pair(*v.expr, *v.intersect); },
                        [&](const Expr::Seq& v) { return write_exprs_record(v.items, out); },
                        [&](const Expr::Choice& v) { return write_exprs_record(v.items, out); },
                        [&](const Expr::Exclude& v) { return pair(*v.expr, *v.exclude); },
                        [&](const Expr::Repeat& v) -> Expected<void, std::string> {
                          auto body = write_expr_record(*v.expr, out);
                          if (!body) return body;
                          out.u64(v.min);
                          out.u8(v.max ? 1 : 0);
                          if (v.max) out.u64(*v.max);
                          return {};
                        },
                        [&](const Expr::Shared& v) { return write_expr_record(*v.expr, out); },
                        [&](const Expr::Epsilon&) -> Expected<void, std::string> { return {}; },
                    },
                    expr.node());
}

Expected<void, std::string> write_exprs_record(std::span<const Expr> exprs, base::RecordWriter& out) {
  out.u64(exprs.size());
  for (const Expr& e : exprs) {
    auto written = write_expr_record(e, out);
    if (!written) return written;
  }
  return {};
}

Expected<void, std::string> write_optional_exprs_record(const std::optional<std::vector<Expr>>& exprs,
                                                        base::RecordWriter& out) {
  out.u8(exprs ? 1 : 0);
  if (!exprs) return {};
  return write_exprs_record(*exprs, out);
}

Expected<Expr, std::string> read_expr_record(base::RecordReader& in) { return read_expr_at(in, 0); }

Expected<std::vector<Expr>, std::string> read_exprs_record(base::RecordReader& in) { return read_items(in, 0); }

Expected<std::optional<Expr>, std::string> read_optional_expr_record(base::RecordReader& in) {
  auto present = read_tag(in);
  if (!present) return Unexpected(std::move(present.error()));
  if (!*present) return std::optional<Expr>();
  auto expr = read_expr_at(in, 0);
  if (!expr) return Unexpected(std::move(expr.error()));
  return std::optional<Expr>(std::move(*expr));
}

Expected<std::optional<std::vector<Expr>>, std::string> read_optional_exprs_record(base::RecordReader& in) {
  auto present = read_tag(in);
  if (!present) return Unexpected(std::move(present.error()));
  if (!*present) return std::optional<std::vector<Expr>>();
  auto items = read_items(in, 0);
  if (!items) return Unexpected(std::move(items.error()));
  return std::optional<std::vector<Expr>>(std::move(*items));
}

namespace json {
namespace {

constexpr std::array<std::string_view, VARIANT_COUNT> VARIANT_NAMES = {
    "U8Seq", "U8Class", "Dfa", "Intersect", "Seq", "Choice", "Exclude", "Repeat", "Shared", "Epsilon"};

std::string unknown_variant(const std::string& name) {
  std::string out = "unknown variant `" + name + "`, expected one of ";
  for (std::size_t i = 0; i < VARIANT_NAMES.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += VARIANT_NAMES[i];
    out += '`';
  }
  return out;
}

// An unsigned integer of at most `max`, with serde's messages.
Expected<std::uint64_t, std::string> integer(const Value& value, std::uint64_t max, std::string_view type) {
  if (value.kind == Value::Kind::Number && !value.text.empty() &&
      value.text.find_first_of(".eE") == std::string::npos) {
    auto n = unsigned_integer(value, max, type);
    if (n) return static_cast<std::uint64_t>(*n);
    return Unexpected("invalid value: integer `" + value.text + "`, expected " + std::string(type));
  }
  return Unexpected(invalid_type(value, type));
}

Expected<std::vector<Expr>, std::string> read_list(const Value& value) {
  if (value.kind != Value::Kind::Array) return Unexpected(invalid_type(value, "a sequence"));
  std::vector<Expr> items;
  items.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto e = read_expr(item);
    if (!e) return Unexpected(std::move(e.error()));
    items.push_back(std::move(*e));
  }
  return items;
}

// The fields of a struct variant; fields past `required` may be missing.
Expected<std::vector<const Value*>, std::string> variant_fields(const Value& value, std::string_view variant,
                                                                std::initializer_list<std::string_view> names,
                                                                std::size_t required) {
  return struct_fields(value, "struct variant Expr::" + std::string(variant), names, required);
}

Expected<std::pair<Expr, Expr>, std::string> read_pair(const Value& value, std::string_view variant,
                                                       std::string_view second) {
  auto fields = variant_fields(value, variant, {"expr", second}, 2);
  if (!fields) return Unexpected(std::move(fields.error()));
  auto a = read_expr(*(*fields)[0]);
  if (!a) return Unexpected(std::move(a.error()));
  auto b = read_expr(*(*fields)[1]);
  if (!b) return Unexpected(std::move(b.error()));
  return std::pair<Expr, Expr>(std::move(*a), std::move(*b));
}

Expected<Expr, std::string> read_payload(std::size_t variant, const Value& payload) {
  switch (variant) {
    case 0: {
      if (payload.kind != Value::Kind::Array) return Unexpected(invalid_type(payload, "a sequence"));
      std::vector<std::uint8_t> bytes;
      bytes.reserve(payload.items.size());
      for (const Value& item : payload.items) {
        auto b = integer(item, 0xFF, "u8");
        if (!b) return Unexpected(std::move(b.error()));
        bytes.push_back(static_cast<std::uint8_t>(*b));
      }
      return Expr(Expr::U8Seq{std::move(bytes)});
    }
    case 1: return class_leaf(read_u8set(payload));
    case 2: return dfa_leaf(read_dfa(payload));
    case 3:
    case 6: {
      auto pair = read_pair(payload, VARIANT_NAMES[variant], variant == 3 ? "intersect" : "exclude");
      if (!pair) return Unexpected(std::move(pair.error()));
      return variant == 3 ? Expr::intersect(std::move(pair->first), std::move(pair->second))
                          : Expr::exclude(std::move(pair->first), std::move(pair->second));
    }
    case 4:
    case 5: {
      auto items = read_list(payload);
      if (!items) return Unexpected(std::move(items.error()));
      return variant == 4 ? Expr::seq(std::move(*items)) : Expr::choice(std::move(*items));
    }
    case 7: {
      auto fields = variant_fields(payload, "Repeat", {"expr", "min", "max"}, 2);
      if (!fields) return Unexpected(std::move(fields.error()));
      auto body = read_expr(*(*fields)[0]);
      if (!body) return Unexpected(std::move(body.error()));
      auto min = integer(*(*fields)[1], ~std::uint64_t{0}, "u64");
      if (!min) return Unexpected(std::move(min.error()));
      std::optional<std::uint64_t> max;
      const Value* max_value = (*fields)[2];
      if (max_value && max_value->kind != Value::Kind::Null) {
        auto value = integer(*max_value, ~std::uint64_t{0}, "u64");
        if (!value) return Unexpected(std::move(value.error()));
        max = *value;
      }
      return Expr::repeat(std::move(*body), *min, max);
    }
    case 8: {
      auto inner = read_expr(payload);
      if (!inner) return Unexpected(std::move(inner.error()));
      return Expr::shared(std::move(*inner));
    }
    default:
      if (payload.kind != Value::Kind::Null) return Unexpected(invalid_type(payload, "unit variant"));
      return Expr::epsilon();
  }
}

std::optional<std::size_t> variant_of(const std::string& name) {
  auto it = std::find(VARIANT_NAMES.begin(), VARIANT_NAMES.end(), name);
  if (it == VARIANT_NAMES.end()) return std::nullopt;
  return static_cast<std::size_t>(it - VARIANT_NAMES.begin());
}

}  // namespace

Expected<Expr, std::string> read_expr(const Value& value) {
  if (value.kind == Value::Kind::String) {
    auto variant = variant_of(value.text);
    if (!variant) return Unexpected(unknown_variant(value.text));
    if (*variant == 9) return Expr::epsilon();
    const bool is_struct = *variant == 3 || *variant == 6 || *variant == 7;
    return Unexpected(std::string("invalid type: unit variant, expected ") +
                      (is_struct ? "struct variant" : "newtype variant"));
  }
  if (value.kind != Value::Kind::Object) return Unexpected(invalid_type(value, "enum Expr"));
  if (value.members.empty()) return Unexpected(std::string("invalid type: map, expected enum Expr"));
  const auto& [name, payload] = value.members.front();
  auto variant = variant_of(name);
  if (!variant) return Unexpected(unknown_variant(name));
  if (value.members.size() > 1) {
    return Unexpected("expected the object of enum Expr to close after variant `" + name + "`");
  }
  return read_payload(*variant, payload);
}

}  // namespace json

Expected<Expr, std::string> expr_from_json(std::string_view text) {
  return json::read_document(text, json::read_expr);
}

Expected<std::vector<Expr>, std::string> exprs_from_json(std::string_view text) {
  return json::read_document(text, json::read_list);
}

}  // namespace quenlor::lexer
