// Lexer expressions: normalising constructors, nullability, the bottom-up
// optimizer, structural equality, hashing and debug text.
//
// optimize's output keeps this shape: a Seq has at least two children, none
// a Seq, Epsilon or one-byte class, and no two adjacent literals; a Choice has
// zero or at least two children, none a Choice or one-byte literal, with at
// most one U8Class, placed last; no Repeat has counts {1,1} or {0,0}.
// Alternatives are never deduplicated and keep their Epsilon members.
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/repeat_counts.h"

#include <bit>
#include <limits>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

ExprBox::ExprBox(Expr expr) : ptr_(std::make_unique<Expr>(std::move(expr))) {}
ExprBox::ExprBox(const ExprBox& other) : ptr_(std::make_unique<Expr>(*other.ptr_)) {}
ExprBox& ExprBox::operator=(const ExprBox& other) {
  if (this != &other) ptr_ = std::make_unique<Expr>(*other.ptr_);
  return *this;
}
ExprBox::~ExprBox() = default;
Expr ExprBox::take() && {
  Expr out = std::move(*ptr_);
  ptr_.reset();
  return out;
}

Expr Expr::u8seq(std::string_view bytes) { return Expr(U8Seq{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}); }
Expr Expr::intersect(Expr expr, Expr other) { return Expr(Intersect{std::move(expr), std::move(other)}); }
Expr Expr::exclude(Expr expr, Expr excluded) { return Expr(Exclude{std::move(expr), std::move(excluded)}); }
Expr Expr::repeat(Expr expr, std::uint64_t min, std::optional<std::uint64_t> max) {
  return Expr(Repeat{std::move(expr), min, max});
}

Expr Expr::make_seq(std::vector<Expr> items) {
  std::vector<Expr> flat;
  flat.reserve(items.size());
  for (Expr& item : items) {
    if (auto* seq = std::get_if<Seq>(&item.node_)) {
      for (Expr& child : seq->items) flat.push_back(std::move(child));
    } else if (!std::holds_alternative<Epsilon>(item.node_)) {
      flat.push_back(std::move(item));
    }
  }
  if (flat.empty()) return Epsilon{};

  std::vector<Expr> out;
  out.reserve(flat.size());
  for (Expr& item : flat) {
    if (auto* cls = std::get_if<U8Class>(&item.node_); cls && cls->set.count() == 1) {
      item = U8Seq{{*cls->set.iter().next()}};
    }
    auto* bytes = std::get_if<U8Seq>(&item.node_);
    auto* prev = out.empty() ? nullptr : std::get_if<U8Seq>(&out.back().node_);
    if (bytes && prev) {
      prev->bytes.insert(prev->bytes.end(), bytes->bytes.begin(), bytes->bytes.end());
    } else {
      out.push_back(std::move(item));
    }
  }
  if (out.size() == 1) return std::move(out.front());
  return Seq{std::move(out)};
}

Expr Expr::make_choice(std::vector<Expr> items) {
  // Popping from the end visits the leaves right to left, so the flattened
  // list holds them in reverse order.
  std::vector<Expr> flat;
  std::vector<Expr> stack = std::move(items);
  while (!stack.empty()) {
    Expr item = std::move(stack.back());
    stack.pop_back();
    if (auto* choice = std::get_if<Choice>(&item.node_)) {
      for (Expr& child : choice->items) stack.push_back(std::move(child));
    } else {
      flat.push_back(std::move(item));
    }
  }
  if (flat.size() == 1) return std::move(flat.front());
  if (flat.empty()) return Choice{};

  base::U8Set bytes;
  std::vector<Expr> out;
  for (Expr& item : flat) {
    if (auto* seq = std::get_if<U8Seq>(&item.node_); seq && seq->bytes.size() == 1) {
      bytes.insert(seq->bytes[0]);
    } else if (auto* cls = std::get_if<U8Class>(&item.node_)) {
      bytes.union_with(cls->set);
    } else {
      out.push_back(std::move(item));
    }
  }
  if (!bytes.is_empty()) out.push_back(U8Class{bytes});
  if (out.size() == 1) return std::move(out.front());
  return Choice{std::move(out)};
}

void Expr::push_children(std::vector<const Expr*>& stack) const {
  if (const auto* inter = as<Intersect>()) {
    stack.push_back(&*inter->intersect);
    stack.push_back(&*inter->expr);
  } else if (const auto* excl = as<Exclude>()) {
    stack.push_back(&*excl->exclude);
    stack.push_back(&*excl->expr);
  } else if (const auto* seq = as<Seq>()) {
    for (auto it = seq->items.rbegin(); it != seq->items.rend(); ++it) stack.push_back(&*it);
  } else if (const auto* choice = as<Choice>()) {
    for (auto it = choice->items.rbegin(); it != choice->items.rend(); ++it) stack.push_back(&*it);
  } else if (const auto* repeat = as<Repeat>()) {
    stack.push_back(&*repeat->expr);
  } else if (const auto* shared = as<Shared>()) {
    stack.push_back(shared->expr.get());
  }
}

bool Expr::is_nullable() const {
  struct Visitor {
    bool operator()(const U8Seq& e) const { return e.bytes.empty(); }
    bool operator()(const U8Class&) const { return false; }
    // Some state of state 0's epsilon closure accepts. A DFA without states
    // accepts nothing.
    bool operator()(const Dfa& e) const {
      const DFA& dfa = *e.dfa;
      const std::uint32_t start = 0;
      for (std::uint32_t s : dfa.epsilon_closure(std::span<const std::uint32_t>(&start, 1))) {
        if (!dfa.states()[s].finalizers.is_empty()) return true;
      }
      return false;
    }
    bool operator()(const Intersect& e) const { return e.expr->is_nullable() && e.intersect->is_nullable(); }
    bool operator()(const Seq& e) const {
      for (const Expr& item : e.items) {
        if (!item.is_nullable()) return false;
      }
      return true;
    }
    bool operator()(const Choice& e) const {
      for (const Expr& item : e.items) {
        if (item.is_nullable()) return true;
      }
      return false;
    }
    bool operator()(const Exclude& e) const { return e.expr->is_nullable() && !e.exclude->is_nullable(); }
    bool operator()(const Repeat& e) const { return e.min == 0 || e.expr->is_nullable(); }
    bool operator()(const Shared& e) const { return e.expr->is_nullable(); }
    bool operator()(const Epsilon&) const { return true; }
  };
  return std::visit(Visitor{}, node_);
}

namespace {

// (r{a,b}){c,d} as one repeat when that is the same language. Nested
// counted repeats otherwise unroll to the product of their counts in copies
// whose subset construction grows with its square.
std::optional<Expr::Repeat> merge_nested_repeat(Expr& body, std::uint64_t c, std::optional<std::uint64_t> d) {
  auto* inner = body.as_mut<Expr::Repeat>();
  if (inner == nullptr) return std::nullopt;
  const std::optional<RepeatCounts> merged =
      nested_repeat_counts({inner->min, inner->max}, {c, d}, RepeatCountOverflow::Refuse);
  if (!merged) return std::nullopt;
  return Expr::Repeat{std::move(inner->expr), merged->min, merged->max};
}

}  // namespace

std::optional<RepeatCounts> nested_repeat_counts(const RepeatCounts& inner, const RepeatCounts& outer,
                                                 RepeatCountOverflow overflow) {
  if ((inner.max && *inner.max < inner.min) || (outer.max && *outer.max < outer.min)) return std::nullopt;
  const std::uint64_t a = inner.min, c = outer.min;
  const bool single = outer.max == c;
  // (j+1)*a <= j*b + 1 at j = c, i.e. a - 1 <= c*(b - a).
  if (!single && a > 1) {
    if (c == 0) return std::nullopt;
    if (inner.max && static_cast<unsigned __int128>(c) * (*inner.max - a) < a - 1) return std::nullopt;
  }
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const bool saturate = overflow == RepeatCountOverflow::Saturate;
  const unsigned __int128 low = static_cast<unsigned __int128>(c) * a;
  if (low > kTop && !saturate) return std::nullopt;
  RepeatCounts out{low > kTop ? kTop : static_cast<std::uint64_t>(low), std::nullopt};
  if (inner.max == 0 || outer.max == 0) {
    out.max = 0;
  } else if (inner.max && outer.max) {
    const unsigned __int128 high = static_cast<unsigned __int128>(*inner.max) * *outer.max;
    if (high > kTop && !saturate) return std::nullopt;
    if (high <= kTop) out.max = static_cast<std::uint64_t>(high);
  }
  return out;
}

Expr Expr::optimize() && {
  switch (node_.index()) {
    case 3: {
      auto& e = std::get<Intersect>(node_);
      Expr left = std::move(e.expr).take().optimize();
      Expr right = std::move(e.intersect).take().optimize();
      return Intersect{std::move(left), std::move(right)};
    }
    case 4:
    case 5: {
      auto& items = node_.index() == 4 ? std::get<Seq>(node_).items : std::get<Choice>(node_).items;
      std::vector<Expr> optimized;
      optimized.reserve(items.size());
      for (Expr& item : items) optimized.push_back(std::move(item).optimize());
      return node_.index() == 4 ? make_seq(std::move(optimized)) : make_choice(std::move(optimized));
    }
    case 6: {
      auto& e = std::get<Exclude>(node_);
      Expr left = std::move(e.expr).take().optimize();
      Expr right = std::move(e.exclude).take().optimize();
      return Exclude{std::move(left), std::move(right)};
    }
    case 7: {
      auto& e = std::get<Repeat>(node_);
      Expr body = std::move(e.expr).take().optimize();
      if (e.min == 1 && e.max == std::optional<std::uint64_t>(1)) return body;
      if (e.min == 0 && e.max == std::optional<std::uint64_t>(0)) return Epsilon{};
      if (std::optional<Repeat> merged = merge_nested_repeat(body, e.min, e.max)) return std::move(*merged);
      return Repeat{std::move(body), e.min, e.max};
    }
    case 8: {
      // Other holders of the old reference keep seeing the unoptimized tree.
      Expr copy = *std::get<Shared>(node_).expr;
      return Shared{std::make_shared<const Expr>(std::move(copy).optimize())};
    }
    default:  // U8Seq, U8Class, Dfa, Epsilon
      return std::move(*this);
  }
}

bool Expr::operator==(const Expr& other) const {
  if (node_.index() != other.node_.index()) return false;
  return std::visit(
      [&other](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.node_);
        if constexpr (std::is_same_v<T, U8Seq>) {
          return a.bytes == b.bytes;
        } else if constexpr (std::is_same_v<T, U8Class>) {
          return a.set == b.set;
        } else if constexpr (std::is_same_v<T, Dfa>) {
          return a.dfa == b.dfa || *a.dfa == *b.dfa;
        } else if constexpr (std::is_same_v<T, Intersect>) {
          return *a.expr == *b.expr && *a.intersect == *b.intersect;
        } else if constexpr (std::is_same_v<T, Seq> || std::is_same_v<T, Choice>) {
          return a.items == b.items;
        } else if constexpr (std::is_same_v<T, Exclude>) {
          return *a.expr == *b.expr && *a.exclude == *b.exclude;
        } else if constexpr (std::is_same_v<T, Repeat>) {
          return *a.expr == *b.expr && a.min == b.min && a.max == b.max;
        } else if constexpr (std::is_same_v<T, Shared>) {
          return a.expr == b.expr || *a.expr == *b.expr;
        } else {
          return true;
        }
      },
      node_);
}

void Expr::feed_words(void (*sink)(void*, std::uint64_t), void* ctx) const {
  auto word = [&](std::uint64_t w) { sink(ctx, w); };
  word(node_.index());
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, U8Seq>) {
          word(e.bytes.size());
          // Bytes go in eight to a word, little-endian; the count above
          // keeps strings that differ only in trailing zero bytes apart.
          std::uint64_t packed = 0;
          for (std::size_t i = 0; i < e.bytes.size(); ++i) {
            packed |= std::uint64_t{e.bytes[i]} << (8 * (i % 8));
            if (i % 8 == 7) {
              word(packed);
              packed = 0;
            }
          }
          if (e.bytes.size() % 8) word(packed);
        } else if constexpr (std::is_same_v<T, U8Class>) {
          for (int k = 0; k < 4; ++k) word(e.set.word(k));
        } else if constexpr (std::is_same_v<T, Dfa>) {
          word(e.dfa->structural_hash());
        } else if constexpr (std::is_same_v<T, Intersect>) {
          e.expr->feed_words(sink, ctx);
          e.intersect->feed_words(sink, ctx);
        } else if constexpr (std::is_same_v<T, Seq> || std::is_same_v<T, Choice>) {
          word(e.items.size());
          for (const Expr& item : e.items) item.feed_words(sink, ctx);
        } else if constexpr (std::is_same_v<T, Exclude>) {
          e.expr->feed_words(sink, ctx);
          e.exclude->feed_words(sink, ctx);
        } else if constexpr (std::is_same_v<T, Repeat>) {
          e.expr->feed_words(sink, ctx);
          word(e.min);
          word(e.max.has_value());
          if (e.max) word(*e.max);
        } else if constexpr (std::is_same_v<T, Shared>) {
          e.expr->feed_words(sink, ctx);
        }
      },
      node_);
}

std::uint64_t Expr::stable_hash() const {
  std::uint64_t h = 0;
  feed_hash([&h](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517CC1B727220A95ULL; });
  return h;
}

namespace {

void append_list(std::string& out, const std::vector<Expr>& items) {
  out += "([";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].debug_string();
  }
  out += "])";
}

}  // namespace

std::string Expr::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, U8Seq>) {
          std::string out = "U8Seq([";
          for (std::size_t i = 0; i < e.bytes.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(e.bytes[i]);
          }
          return out + "])";
        } else if constexpr (std::is_same_v<T, U8Class>) {
          return "U8Class(" + e.set.debug_string() + ")";
        } else if constexpr (std::is_same_v<T, Dfa>) {
          return "Dfa(DFA { .. })";
        } else if constexpr (std::is_same_v<T, Intersect>) {
          return "Intersect { expr: " + e.expr->debug_string() + ", intersect: " + e.intersect->debug_string() + " }";
        } else if constexpr (std::is_same_v<T, Seq>) {
          std::string out = "Seq";
          append_list(out, e.items);
          return out;
        } else if constexpr (std::is_same_v<T, Choice>) {
          std::string out = "Choice";
          append_list(out, e.items);
          return out;
        } else if constexpr (std::is_same_v<T, Exclude>) {
          return "Exclude { expr: " + e.expr->debug_string() + ", exclude: " + e.exclude->debug_string() + " }";
        } else if constexpr (std::is_same_v<T, Repeat>) {
          return "Repeat { expr: " + e.expr->debug_string() + ", min: " + std::to_string(e.min) +
                 ", max: " + (e.max ? "Some(" + std::to_string(*e.max) + ")" : std::string("None")) + " }";
        } else if constexpr (std::is_same_v<T, Shared>) {
          return "Shared(" + e.expr->debug_string() + ")";
        } else {
          return "Epsilon";
        }
      },
      node_);
}

}  // namespace quenlor::lexer
