// The residual arena: interning, the normalising constructors, derivatives
// (dense and sparse), first bytes and the liveness verdicts.
//
// The dense and the sparse derivative follow one set of rules
// (`derive_with`); they differ only in how nested derivatives are taken and
// where the result is kept. Every walk passes a DepthGuard per level.
#include "quenlor/lexer/virtual/residual_arena.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kNotComputed = 0xFFFFFFFF;
constexpr char kIdOverflow[] = "dynamic residual state-id overflow";

// The operands of an associative node over `items`: each `neutral` left
// out, each nested node of the same kind spliced in; nothing when the
// `absorbing` element is among them.
template <typename Node>
std::optional<std::vector<std::uint32_t>> spliced_operands(const ResidualArena& arena,
                                                           const std::vector<std::uint32_t>& items,
                                                           std::uint32_t absorbing, std::uint32_t neutral) {
  std::vector<std::uint32_t> flat;
  flat.reserve(items.size());
  for (std::uint32_t item : items) {
    if (item == absorbing) return std::nullopt;
    if (item == neutral) continue;
    if (const auto* inner = std::get_if<Node>(&arena.node(item).v)) {
      flat.insert(flat.end(), inner->items.begin(), inner->items.end());
    } else {
      flat.push_back(item);
    }
  }
  return flat;
}

std::uint64_t mix_word(std::uint64_t h, std::uint64_t word) {
  return (std::rotl(h, 5) ^ word) * 0x517CC1B727220A95ULL;
}

template <typename T>
const T& as(const ResidualNode& node) {
  return std::get<T>(node.v);
}

Expected<bool, std::string> charge(std::uint64_t& used, std::uint64_t max, const char* overflow,
                                   const char* exceeded) {
  if (used == std::numeric_limits<std::uint64_t>::max()) return Unexpected(std::string(overflow));
  const std::uint64_t previous = used++;
  if (previous >= max) return Unexpected(std::string(exceeded) + " (" + std::to_string(max) + ")");
  return true;
}

Expected<bool, std::string> charge_state(ResidualLivenessBudget& budget) {
  return charge(budget.states_used, budget.max_states, "dynamic residual liveness state count overflow",
                "dynamic residual liveness exceeded state budget");
}

Expected<bool, std::string> charge_transition(ResidualLivenessBudget& budget) {
  return charge(budget.transitions_used, budget.max_transitions,
                "dynamic residual liveness transition count overflow",
                "dynamic residual liveness exceeded transition budget");
}

}  // namespace

// ---- Nodes.

bool ResidualNode::operator==(const ResidualNode& other) const {
  if (v.index() != other.v.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(other.v);
        if constexpr (std::is_same_v<T, Literal>) {
          return x.offset == y.offset && (x.bytes == y.bytes || *x.bytes == *y.bytes);
        } else if constexpr (std::is_same_v<T, Class>) {
          return x.set == y.set;
        } else if constexpr (std::is_same_v<T, Dfa>) {
          return x.dfa == y.dfa && x.states == y.states;
        } else if constexpr (std::is_same_v<T, Seq> || std::is_same_v<T, Choice>) {
          return x.items == y.items;
        } else if constexpr (std::is_same_v<T, Intersect> || std::is_same_v<T, Exclude>) {
          return x.a == y.a && x.b == y.b;
        } else if constexpr (std::is_same_v<T, Repeat>) {
          return x.body == y.body && x.min == y.min && x.max == y.max;
        } else {
          return true;
        }
      },
      v);
}

std::uint64_t ResidualNode::hash_words() const {
  std::uint64_t h = mix_word(0, v.index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Literal>) {
          // Length, offset and a window of the suffix: equal literals agree,
          // and a long literal is not rehashed whole at every offset.
          h = mix_word(mix_word(h, x.bytes->size()), x.offset);
          const std::size_t end = std::min<std::size_t>(x.bytes->size(), std::size_t{x.offset} + 32);
          for (std::size_t i = x.offset; i < end; ++i) h = mix_word(h, (*x.bytes)[i]);
        } else if constexpr (std::is_same_v<T, Class>) {
          for (int k = 0; k < 4; ++k) h = mix_word(h, x.set.word(k));
        } else if constexpr (std::is_same_v<T, Dfa>) {
          h = mix_word(h, reinterpret_cast<std::uintptr_t>(x.dfa.get()));
          for (std::uint32_t s : x.states) h = mix_word(h, s);
        } else if constexpr (std::is_same_v<T, Seq> || std::is_same_v<T, Choice>) {
          h = mix_word(h, x.items.size());
          for (std::uint32_t i : x.items) h = mix_word(h, i);
        } else if constexpr (std::is_same_v<T, Intersect> || std::is_same_v<T, Exclude>) {
          h = mix_word(mix_word(h, x.a), x.b);
        } else if constexpr (std::is_same_v<T, Repeat>) {
          h = mix_word(mix_word(mix_word(h, x.body), x.min), x.max ? *x.max + 1 : 0);
        }
      },
      v);
  return h;
}

// ---- Interning and construction.

class ResidualArena::DepthGuard {
 public:
  explicit DepthGuard(ResidualArena& arena) : arena_(arena) {
    if (++arena_.depth_ > kMaxResidualDepth) {
      --arena_.depth_;
      fail_compilation_resource_limit("residual expression nests deeper than " + std::to_string(kMaxResidualDepth) +
                                      " levels");
    }
  }
  ~DepthGuard() { --arena_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  ResidualArena& arena_;
};

std::optional<std::uint32_t> ResidualArena::intern_raw(ResidualNode node, bool nullable) {
  auto found = ids_.find(node);
  if (found != ids_.end()) return found->second;
  if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  auto [it, inserted] = ids_.emplace(std::move(node), id);
  nodes_.push_back(&it->first);
  nullable_.push_back(nullable ? 1 : 0);
  transitions_.emplace_back();
  first_bytes_cache_.emplace_back();
  nonempty_cache_.push_back(2);
  return id;
}

std::optional<std::pair<ResidualArena, std::uint32_t>> ResidualArena::from_expr(const Expr& expr) {
  ResidualArena arena;
  if (arena.intern_raw({ResidualNode::Empty{}}, false) != RESIDUAL_EMPTY) return std::nullopt;
  if (arena.intern_raw({ResidualNode::Epsilon{}}, true) != RESIDUAL_EPSILON) return std::nullopt;
  if (arena.intern_raw({ResidualNode::SigmaStar{}}, true) != RESIDUAL_SIGMA_STAR) return std::nullopt;
  std::optional<std::uint32_t> root = arena.compile_expr(expr);
  if (!root) return std::nullopt;
  return std::make_pair(std::move(arena), *root);
}

std::optional<std::uint32_t> ResidualArena::compile_expr(const Expr& expr) { return compile_at(expr); }

std::optional<std::uint32_t> ResidualArena::compile_at(const Expr& expr) {
  DepthGuard guard(*this);
  return std::visit(
      [&](const auto& x) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::U8Seq>) {
          if (x.bytes.empty()) return RESIDUAL_EPSILON;
          if (x.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
          return intern_raw({ResidualNode::Literal{std::make_shared<const std::vector<std::uint8_t>>(x.bytes), 0}},
                            false);
        } else if constexpr (std::is_same_v<T, Expr::U8Class>) {
          if (x.set.is_empty()) return RESIDUAL_EMPTY;
          return intern_raw({ResidualNode::Class{x.set}}, false);
        } else if constexpr (std::is_same_v<T, Expr::Dfa>) {
          if (!x.dfa || x.dfa->num_states() == 0) return std::nullopt;
          return dfa(x.dfa, {0});
        } else if constexpr (std::is_same_v<T, Expr::Intersect> || std::is_same_v<T, Expr::Exclude>) {
          std::optional<std::uint32_t> a = compile_at(*x.expr);
          if (!a) return std::nullopt;
          std::optional<std::uint32_t> b;
          if constexpr (std::is_same_v<T, Expr::Intersect>) {
            b = compile_at(*x.intersect);
            if (!b) return std::nullopt;
            return intersect(*a, *b);
          } else {
            b = compile_at(*x.exclude);
            if (!b) return std::nullopt;
            return exclude(*a, *b);
          }
        } else if constexpr (std::is_same_v<T, Expr::Seq> || std::is_same_v<T, Expr::Choice>) {
          std::vector<std::uint32_t> items;
          items.reserve(x.items.size());
          for (const Expr& item : x.items) {
            std::optional<std::uint32_t> id = compile_at(item);
            if (!id) return std::nullopt;
            items.push_back(*id);
          }
          if constexpr (std::is_same_v<T, Expr::Seq>) {
            return seq(items);
          } else {
            return choice(items);
          }
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          std::optional<std::uint32_t> body = compile_at(*x.expr);
          if (!body) return std::nullopt;
          return repeat(*body, x.min, x.max);
        } else if constexpr (std::is_same_v<T, Expr::Shared>) {
          return compile_at(*x.expr);
        } else {
          return RESIDUAL_EPSILON;
        }
      },
      expr.node());
}

std::optional<std::uint32_t> ResidualArena::literal_at(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                       std::uint32_t offset) {
  if (offset >= bytes->size()) return RESIDUAL_EPSILON;
  return intern_raw({ResidualNode::Literal{std::move(bytes), offset}}, false);
}

std::optional<std::uint32_t> ResidualArena::seq(const std::vector<std::uint32_t>& items) {
  std::optional<std::vector<std::uint32_t>> flat =
      spliced_operands<ResidualNode::Seq>(*this, items, RESIDUAL_EMPTY, RESIDUAL_EPSILON);
  if (!flat) return RESIDUAL_EMPTY;
  if (flat->empty()) return RESIDUAL_EPSILON;
  if (flat->size() == 1) return flat->front();
  const bool all_nullable =
      std::all_of(items.begin(), items.end(), [&](std::uint32_t i) { return i == RESIDUAL_EPSILON || nullable(i); });
  return intern_raw({ResidualNode::Seq{std::move(*flat)}}, all_nullable);
}

std::optional<std::uint32_t> ResidualArena::choice(const std::vector<std::uint32_t>& items) {
  std::optional<std::vector<std::uint32_t>> flat =
      spliced_operands<ResidualNode::Choice>(*this, items, RESIDUAL_SIGMA_STAR, RESIDUAL_EMPTY);
  if (!flat) return RESIDUAL_SIGMA_STAR;
  std::sort(flat->begin(), flat->end());
  flat->erase(std::unique(flat->begin(), flat->end()), flat->end());
  if (flat->empty()) return RESIDUAL_EMPTY;
  if (flat->size() == 1) return flat->front();
  const bool any_nullable = std::any_of(flat->begin(), flat->end(), [&](std::uint32_t i) { return nullable(i); });
  return intern_raw({ResidualNode::Choice{std::move(*flat)}}, any_nullable);
}

std::optional<std::uint32_t> ResidualArena::repeat(std::uint32_t body, std::uint64_t min,
                                                   std::optional<std::uint64_t> max) {
  if (max) {
    if (*max < min) return RESIDUAL_EMPTY;
    if (*max == 0) return RESIDUAL_EPSILON;
  }
  if (body == RESIDUAL_EMPTY) return min == 0 ? RESIDUAL_EPSILON : RESIDUAL_EMPTY;
  if (body == RESIDUAL_EPSILON || body == RESIDUAL_SIGMA_STAR) return body;
  if (!max && min == 0) {
    const auto* cls = std::get_if<ResidualNode::Class>(&nodes_[body]->v);
    if (cls && cls->set == base::U8Set::all()) return RESIDUAL_SIGMA_STAR;
  }
  if (nullable(body)) {
    // body{min,max} = (body minus the empty word){0,max}.
    std::optional<std::uint32_t> strict = exclude(body, RESIDUAL_EPSILON);
    if (!strict) return std::nullopt;
    if (*strict == RESIDUAL_EMPTY) return RESIDUAL_EPSILON;
    body = *strict;
    min = 0;
  }
  if (min == 1 && max == std::optional<std::uint64_t>(1)) return body;
  return intern_raw({ResidualNode::Repeat{body, min, max}}, min == 0);
}

std::optional<std::uint32_t> ResidualArena::exclude(std::uint32_t a, std::uint32_t b) {
  if (a == b || a == RESIDUAL_EMPTY || b == RESIDUAL_SIGMA_STAR) return RESIDUAL_EMPTY;
  if (b == RESIDUAL_EMPTY) return a;
  if (a == RESIDUAL_EPSILON) return nullable(b) ? RESIDUAL_EMPTY : RESIDUAL_EPSILON;
  if (b == RESIDUAL_EPSILON && !nullable(a)) return a;
  return intern_raw({ResidualNode::Exclude{a, b}}, nullable(a) && !nullable(b));
}

std::optional<std::uint32_t> ResidualArena::intersect(std::uint32_t a, std::uint32_t b) {
  if (a == RESIDUAL_EMPTY || b == RESIDUAL_EMPTY) return RESIDUAL_EMPTY;
  if (a == RESIDUAL_SIGMA_STAR) return b;
  if (b == RESIDUAL_SIGMA_STAR || a == b) return a;
  if (a == RESIDUAL_EPSILON) return nullable(b) ? RESIDUAL_EPSILON : RESIDUAL_EMPTY;
  if (b == RESIDUAL_EPSILON) return nullable(a) ? RESIDUAL_EPSILON : RESIDUAL_EMPTY;
  return intern_raw({ResidualNode::Intersect{std::min(a, b), std::max(a, b)}}, nullable(a) && nullable(b));
}

std::optional<std::uint32_t> ResidualArena::dfa(std::shared_ptr<const DFA> dfa,
                                                const std::vector<std::uint32_t>& states) {
  for (std::uint32_t s : states) {
    if (s >= dfa->num_states()) return RESIDUAL_EMPTY;
  }
  StateList closure = dfa->epsilon_closure(states);
  if (closure.empty()) return RESIDUAL_EMPTY;
  const bool accepting =
      std::any_of(closure.begin(), closure.end(), [&](std::uint32_t s) { return !dfa->states()[s].finalizers.is_empty(); });
  return intern_raw({ResidualNode::Dfa{std::move(dfa), std::vector<std::uint32_t>(closure.begin(), closure.end())}},
                    accepting);
}

// ---- Derivatives.

// One derivative by the rules of the node's variant; `sub` takes the
// derivative of a child and answers an id or an error.
template <typename Sub>
static Expected<std::uint32_t, std::string> derive_with(ResidualArena& arena, std::uint32_t id, std::uint8_t byte,
                                                        Sub&& sub) {
  auto built = [](std::optional<std::uint32_t> id) -> Expected<std::uint32_t, std::string> {
    if (!id) return Unexpected(std::string(kIdOverflow));
    return *id;
  };
  // Nodes live in the interning table's own allocations, so this reference
  // survives the interning done below.
  const ResidualNode& node = arena.node(id);
  switch (node.v.index()) {
    case 0:  // Empty
    case 1:  // Epsilon
      return RESIDUAL_EMPTY;
    case 2:  // SigmaStar
      return RESIDUAL_SIGMA_STAR;
    case 3: {
      const auto& lit = as<ResidualNode::Literal>(node);
      if ((*lit.bytes)[lit.offset] != byte) return RESIDUAL_EMPTY;
      return built(arena.literal_at(lit.bytes, lit.offset + 1));
    }
    case 4:
      return as<ResidualNode::Class>(node).set.contains(byte) ? RESIDUAL_EPSILON : RESIDUAL_EMPTY;
    case 5: {
      const auto& d = as<ResidualNode::Dfa>(node);
      std::vector<std::uint32_t> targets;
      for (std::uint32_t s : d.states) {
        if (s >= d.dfa->num_states()) continue;
        if (std::optional<std::uint32_t> t = d.dfa->step(s, byte)) targets.push_back(*t);
      }
      return built(arena.dfa(d.dfa, targets));
    }
    case 6: {
      const auto& items = as<ResidualNode::Seq>(node).items;
      std::vector<std::uint32_t> alternatives;
      for (std::size_t i = 0; i < items.size(); ++i) {
        Expected<std::uint32_t, std::string> d = sub(items[i]);
        if (!d) return d;
        if (*d != RESIDUAL_EMPTY) {
          std::vector<std::uint32_t> rest;
          rest.reserve(items.size() - i);
          rest.push_back(*d);
          rest.insert(rest.end(), items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end());
          Expected<std::uint32_t, std::string> alt = built(arena.seq(rest));
          if (!alt) return alt;
          alternatives.push_back(*alt);
        }
        if (!arena.nullable(items[i])) break;
      }
      return built(arena.choice(alternatives));
    }
    case 7: {
      const auto& items = as<ResidualNode::Choice>(node).items;
      std::vector<std::uint32_t> derivatives;
      derivatives.reserve(items.size());
      for (std::uint32_t item : items) {
        Expected<std::uint32_t, std::string> d = sub(item);
        if (!d) return d;
        derivatives.push_back(*d);
      }
      return built(arena.choice(derivatives));
    }
    case 8:
    case 9: {
      const bool is_intersect = node.v.index() == 8;
      const std::uint32_t a = is_intersect ? as<ResidualNode::Intersect>(node).a : as<ResidualNode::Exclude>(node).a;
      const std::uint32_t b = is_intersect ? as<ResidualNode::Intersect>(node).b : as<ResidualNode::Exclude>(node).b;
      Expected<std::uint32_t, std::string> da = sub(a);
      if (!da) return da;
      if (*da == RESIDUAL_EMPTY) return RESIDUAL_EMPTY;  // either way the result is empty
      Expected<std::uint32_t, std::string> db = sub(b);
      if (!db) return db;
      return built(is_intersect ? arena.intersect(*da, *db) : arena.exclude(*da, *db));
    }
    default: {
      const auto& rep = as<ResidualNode::Repeat>(node);
      Expected<std::uint32_t, std::string> d = sub(rep.body);
      if (!d) return d;
      if (*d == RESIDUAL_EMPTY) return RESIDUAL_EMPTY;
      std::optional<std::uint64_t> max;
      if (rep.max) max = *rep.max - 1;
      Expected<std::uint32_t, std::string> rest = built(arena.repeat(rep.body, rep.min == 0 ? 0 : rep.min - 1, max));
      if (!rest) return rest;
      return built(arena.seq({*d, *rest}));
    }
  }
}

std::optional<std::uint32_t> ResidualArena::step(std::uint32_t id, std::uint8_t byte) {
  if (const auto& row = transitions_[id]; row && (*row)[byte] != kNotComputed) return (*row)[byte];
  std::optional<std::uint32_t> target = derive(id, byte);
  if (!target) return std::nullopt;
  auto& row = transitions_[id];
  if (!row) {
    row = std::make_unique<std::array<std::uint32_t, 256>>();
    row->fill(kNotComputed);
  }
  (*row)[byte] = *target;
  return target;
}

std::optional<std::uint32_t> ResidualArena::derive(std::uint32_t id, std::uint8_t byte) {
  DepthGuard guard(*this);
  Expected<std::uint32_t, std::string> d = derive_with(*this, id, byte, [&](std::uint32_t child) {
    std::optional<std::uint32_t> t = step(child, byte);
    if (!t) return Expected<std::uint32_t, std::string>(Unexpected(std::string(kIdOverflow)));
    return Expected<std::uint32_t, std::string>(*t);
  });
  if (!d) return std::nullopt;
  return *d;
}

Expected<std::uint32_t, std::string> ResidualArena::sparse_step(
    std::uint32_t id, std::uint8_t byte, ResidualLivenessBudget& budget,
    absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo) {
  return sparse_at(id, byte, budget, memo);
}

Expected<std::uint32_t, std::string> ResidualArena::sparse_at(
    std::uint32_t id, std::uint8_t byte, ResidualLivenessBudget& budget,
    absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo) {
  const std::uint64_t key = std::uint64_t{id} * 256 + byte;
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  if (Expected<bool, std::string> charged = charge_transition(budget); !charged) {
    return Unexpected(std::move(charged.error()));
  }
  DepthGuard guard(*this);
  Expected<std::uint32_t, std::string> d =
      derive_with(*this, id, byte, [&](std::uint32_t child) { return sparse_at(child, byte, budget, memo); });
  if (d) memo.emplace(key, *d);
  return d;
}

// ---- First bytes and liveness.

std::optional<base::U8Set> ResidualArena::first_bytes(std::uint32_t id) { return first_bytes_at(id); }

// The first bytes of a sequence's items (up to the first that cannot be
// empty) or of a choice's.
std::optional<base::U8Set> ResidualArena::items_first_bytes(const std::vector<std::uint32_t>& items, bool sequence) {
  base::U8Set set;
  for (std::uint32_t item : items) {
    std::optional<base::U8Set> part = first_bytes_at(item);
    if (!part) return std::nullopt;
    set.union_with(*part);
    if (sequence && !nullable(item)) break;
  }
  return set;
}

std::optional<base::U8Set> ResidualArena::first_bytes_at(std::uint32_t id) {
  if (first_bytes_cache_[id]) return first_bytes_cache_[id];
  DepthGuard guard(*this);
  const ResidualNode& node = *nodes_[id];
  std::optional<base::U8Set> out;
  switch (node.v.index()) {
    case 0:
    case 1:
      out = base::U8Set();
      break;
    case 2:
      out = base::U8Set::all();
      break;
    case 3: {
      const auto& lit = as<ResidualNode::Literal>(node);
      base::U8Set set;
      set.insert((*lit.bytes)[lit.offset]);
      out = set;
      break;
    }
    case 4:
      out = as<ResidualNode::Class>(node).set;
      break;
    case 5: {
      const auto& d = as<ResidualNode::Dfa>(node);
      base::U8Set set;
      for (std::uint32_t s : d.states) {
        if (s >= d.dfa->num_states()) return std::nullopt;
        for (const CharTransition& t : d.dfa->transitions(s)) set.insert(t.byte);
      }
      out = set;
      break;
    }
    case 6:
      out = items_first_bytes(as<ResidualNode::Seq>(node).items, true);
      break;
    case 7:
      out = items_first_bytes(as<ResidualNode::Choice>(node).items, false);
      break;
    case 8: {
      const auto& x = as<ResidualNode::Intersect>(node);
      std::optional<base::U8Set> a = first_bytes_at(x.a);
      if (!a) return std::nullopt;
      std::optional<base::U8Set> b = first_bytes_at(x.b);
      if (!b) return std::nullopt;
      out = a->intersection(*b);
      break;
    }
    case 9:
      out = first_bytes_at(as<ResidualNode::Exclude>(node).a);
      break;
    default: {
      const auto& rep = as<ResidualNode::Repeat>(node);
      if (rep.max == std::optional<std::uint64_t>(0)) {
        out = base::U8Set();
      } else {
        out = first_bytes_at(rep.body);
      }
      break;
    }
  }
  if (out) first_bytes_cache_[id] = out;
  return out;
}

std::uint8_t ResidualArena::has_nonempty_fast(std::uint32_t id) { return nonempty_fast_at(id); }

std::uint8_t ResidualArena::nonempty_fast_at(std::uint32_t id) {
  DepthGuard guard(*this);
  const ResidualNode& node = *nodes_[id];
  switch (node.v.index()) {
    case 0:
    case 1:
      return 0;
    case 2:
    case 3:
    case 4:
      return 1;
    case 6: {
      bool any_unknown = false;
      bool any_yes = false;
      for (std::uint32_t item : as<ResidualNode::Seq>(node).items) {
        const std::uint8_t answer = nonempty_fast_at(item);
        if (answer == 0 && !nullable(item)) return 0;
        any_unknown = any_unknown || answer == 2;
        any_yes = any_yes || answer == 1;
      }
      return any_unknown ? 2 : (any_yes ? 1 : 0);
    }
    case 7: {
      bool any_unknown = false;
      for (std::uint32_t item : as<ResidualNode::Choice>(node).items) {
        const std::uint8_t answer = nonempty_fast_at(item);
        if (answer == 1) return 1;
        any_unknown = any_unknown || answer == 2;
      }
      return any_unknown ? 2 : 0;
    }
    case 10: {
      const auto& rep = as<ResidualNode::Repeat>(node);
      if (rep.max == std::optional<std::uint64_t>(0)) return 0;
      return nonempty_fast_at(rep.body);
    }
    default:  // Dfa, Intersect, Exclude
      return 2;
  }
}

bool ResidualArena::conservative_has_future(std::uint32_t id) {
  if (nonempty_cache_[id] != 2) return nonempty_cache_[id] == 1;
  return has_nonempty_fast(id) != 0;
}

Expected<bool, std::string> ResidualArena::has_future_with_work_budget(std::uint32_t id,
                                                                      ResidualLivenessBudget& budget) {
  return future_at(id, budget);
}

Expected<bool, std::string> ResidualArena::future_at(std::uint32_t id, ResidualLivenessBudget& budget) {
  if (nonempty_cache_[id] != 2) return nonempty_cache_[id] == 1;
  if (const std::uint8_t fast = has_nonempty_fast(id); fast != 2) {
    nonempty_cache_[id] = fast;
    return fast == 1;
  }
  DepthGuard guard(*this);
  const ResidualNode& node = *nodes_[id];
  std::optional<bool> verdict;
  switch (node.v.index()) {
    case 6: {
      const auto& items = as<ResidualNode::Seq>(node).items;
      const bool all_nullable = std::all_of(items.begin(), items.end(), [&](std::uint32_t i) { return nullable(i); });
      verdict = !all_nullable;
      for (std::uint32_t item : items) {
        if (!all_nullable && nullable(item)) continue;
        Expected<bool, std::string> live = future_at(item, budget);
        if (!live) return live;
        if (all_nullable && *live) {
          verdict = true;
          break;
        }
        if (!all_nullable && !*live) {
          verdict = false;
          break;
        }
      }
      break;
    }
    case 7: {
      verdict = false;
      for (std::uint32_t item : as<ResidualNode::Choice>(node).items) {
        Expected<bool, std::string> live = future_at(item, budget);
        if (!live) return live;
        if (*live) {
          verdict = true;
          break;
        }
      }
      break;
    }
    case 10: {
      const auto& rep = as<ResidualNode::Repeat>(node);
      if (rep.max == std::optional<std::uint64_t>(0)) {
        verdict = false;
      } else {
        Expected<bool, std::string> live = future_at(rep.body, budget);
        if (!live) return live;
        verdict = *live;
      }
      break;
    }
    default:
      break;
  }
  if (verdict) {
    nonempty_cache_[id] = *verdict ? 1 : 0;
    return *verdict;
  }

  // Breadth-first over sparse derivatives until a nullable residual shows.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> memo;
  absl::flat_hash_set<std::uint32_t> visited;
  std::deque<std::uint32_t> queue;
  if (Expected<bool, std::string> charged = charge_state(budget); !charged) return charged;
  visited.insert(id);
  queue.push_back(id);
  bool found = false;
  while (!queue.empty() && !found) {
    const std::uint32_t r = queue.front();
    queue.pop_front();
    std::optional<base::U8Set> bytes = first_bytes(r);
    if (!bytes) return Unexpected(std::string("dynamic residual FIRST-set construction overflow"));
    base::U8SetIter it = bytes->iter();
    while (std::optional<std::uint8_t> byte = it.next()) {
      Expected<std::uint32_t, std::string> target = sparse_step(r, *byte, budget, memo);
      if (!target) return Unexpected(std::move(target.error()));
      if (*target == RESIDUAL_EMPTY) continue;
      if (nullable(*target)) {
        found = true;
        break;
      }
      if (visited.contains(*target)) continue;
      if (Expected<bool, std::string> charged = charge_state(budget); !charged) return charged;
      visited.insert(*target);
      queue.push_back(*target);
    }
  }
  nonempty_cache_[id] = found ? 1 : 0;
  return found;
}

}  // namespace quenlor::lexer
