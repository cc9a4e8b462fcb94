// The bounded-code oracle's queries: stepping coordinates, acceptance,
// liveness through the relation powers, completion rows, boundary tables and
// the repeat radii of slice atoms.
#include <bit>
#include <chrono>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "quenlor/invariant/diagnostics.h"
#include "automata/lexer/sentinels.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"

namespace quenlor::lexer {
namespace {

using Env = BoundedCodeEnvelopeState;

// (atom state, pattern state, body state) of an atom-image search.
struct Triple {
  std::uint32_t a, p, b;
  bool operator==(const Triple&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Triple& t) {
    return H::combine(std::move(h), t.a, t.p, t.b);
  }
};

base::BitSet singleton(std::size_t n, std::uint32_t member) {
  base::BitSet set(n);
  set.set(member);
  return set;
}

// The envelope after one byte, given how the body steps (none: no
// transition). Shared by the byte and the class steps.
template <typename BodyStep>
std::optional<Env> step_envelope(const BoundedCodeIntersectionOracle& o, const Env& env, std::uint8_t byte,
                                 std::uint64_t count_bound, BodyStep body_step) {
  const std::vector<std::uint8_t>& prefix = *o.prefix;
  const std::vector<std::uint8_t>& suffix = *o.suffix;
  const auto after_suffix_byte = [&](std::uint64_t next) -> Env {
    return next == suffix.size() ? Env{Env::Done{}} : Env{Env::Suffix{next}};
  };
  if (const auto* p = std::get_if<Env::Prefix>(&env.v)) {
    if (p->next >= prefix.size() || prefix[p->next] != byte) return std::nullopt;
    if (p->next + 1 == prefix.size()) return Env{Env::Body{0, 0}};
    return Env{Env::Prefix{p->next + 1}};
  }
  if (const auto* b = std::get_if<Env::Body>(&env.v)) {
    if (b->body_state == 0 && b->completed >= o.min && byte == suffix[0]) return after_suffix_byte(1);
    if (b->completed >= count_bound) return std::nullopt;
    if (b->body_state >= o.body->num_states()) return std::nullopt;
    const std::optional<std::uint32_t> target = body_step(b->body_state);
    if (!target) return std::nullopt;
    if (!o.body->states()[*target].finalizers.is_empty()) return Env{Env::Body{b->completed + 1, 0}};
    if (o.body_productive[*target]) return Env{Env::Body{b->completed, *target}};
    return std::nullopt;
  }
  if (const auto* s = std::get_if<Env::Suffix>(&env.v)) {
    if (s->next >= suffix.size() || suffix[s->next] != byte) return std::nullopt;
    return after_suffix_byte(s->next + 1);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t slice_atom_key(const SliceAtomAutomaton& atom) {
  std::uint64_t h = 0;
  const auto absorb = [&h](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517CC1B727220A95ULL; };
  const auto absorb_le_bytes = [&](const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      std::uint64_t w = 0;
      for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k) w |= std::uint64_t{bytes[i + k]} << (8 * k);
      absorb(w);
    }
  };
  absorb(atom.start);
  absorb(atom.class_count);
  absorb(256);
  absorb_le_bytes(std::vector<std::uint8_t>(atom.byte_to_class.begin(), atom.byte_to_class.end()));
  absorb(atom.transitions.size());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(atom.transitions.size() * 4);
  for (std::uint32_t t : atom.transitions) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(t >> (8 * k)));
  }
  absorb_le_bytes(bytes);
  absorb(atom.accepting.size());
  for (std::uint8_t f : atom.accepting) absorb(f);
  absorb(atom.live.size());
  for (std::uint8_t f : atom.live) absorb(f);
  return h;
}

std::string BoundedCodeEnvelopeState::debug_string() const {
  if (const auto* p = std::get_if<Prefix>(&v)) return "Prefix { next: " + std::to_string(p->next) + " }";
  if (const auto* b = std::get_if<Body>(&v)) {
    return "Body { completed: " + std::to_string(b->completed) + ", body_state: " + std::to_string(b->body_state) +
           " }";
  }
  if (const auto* s = std::get_if<Suffix>(&v)) return "Suffix { next: " + std::to_string(s->next) + " }";
  return "Done";
}

std::optional<std::uint32_t> BoundedCodeIntersectionOracle::feed_pattern(std::uint32_t from,
                                                                         std::span<const std::uint8_t> bytes) const {
  std::uint32_t state = from;
  for (std::uint8_t b : bytes) {
    if (state >= pattern->num_states()) return std::nullopt;
    std::optional<std::uint32_t> next = pattern->step(state, b);
    if (!next) return std::nullopt;
    state = *next;
  }
  return state;
}

bool BoundedCodeIntersectionOracle::pattern_accepting(std::uint32_t state) const {
  QUENLOR_INVARIANT(state < pattern->num_states(), "bounded-code pattern state must be in range");
  return !pattern->states()[state].finalizers.is_empty();
}

bool BoundedCodeIntersectionOracle::body_accepting(std::uint32_t state) const {
  QUENLOR_INVARIANT(state < body->num_states(), "bounded-code body state must be in range");
  return !body->states()[state].finalizers.is_empty();
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_coordinate(
    const BoundedCodeOracleCoordinate& c, std::uint8_t byte) const {
  if (c.pattern_state >= pattern->num_states()) return std::nullopt;
  const std::optional<std::uint32_t> p = pattern->step(c.pattern_state, byte);
  if (!p) return std::nullopt;
  std::optional<Env> env =
      step_envelope(*this, c.envelope, byte, max, [&](std::uint32_t b) { return body->step(b, byte); });
  if (!env) return std::nullopt;
  return BoundedCodeOracleCoordinate{*p, std::move(*env)};
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_coordinate_class(
    const BoundedCodeOracleCoordinate& c, std::uint8_t representative, std::size_t class_index,
    std::uint64_t count_bound, const FiniteMaskClassTransitions& tables) const {
  const std::size_t index = static_cast<std::size_t>(c.pattern_state) * tables.class_count + class_index;
  QUENLOR_INVARIANT(index < tables.pattern.size(), "pattern class transition must be inside its table");
  const std::uint32_t p = tables.pattern[index];
  if (p == kNone) return std::nullopt;
  std::optional<Env> env = step_envelope(*this, c.envelope, representative, count_bound, [&](std::uint32_t b) {
    return tables.body_step(*body, b, representative, class_index);
  });
  if (!env) return std::nullopt;
  return BoundedCodeOracleCoordinate{p, std::move(*env)};
}

bool BoundedCodeIntersectionOracle::coordinate_accepting(const Env& envelope, std::uint32_t pattern_state) const {
  QUENLOR_INVARIANT(pattern_state < pattern->num_states(), "bounded-code pattern state must be in range");
  return std::holds_alternative<Env::Done>(envelope.v) && pattern_accepting(pattern_state);
}

base::BitSet BoundedCodeIntersectionOracle::apply_exact_count(const std::vector<BoolRelation>& powers, base::BitSet set,
                                                        std::uint64_t k) const {
  // Bit i of k picks power 2^i. The loop stops at k's bit width rather than
  // at k >> i == 0: past bit 63 that shift is undefined (x86 takes it as a
  // shift by i mod 64), and a count of 2^63 or more would ask for a 65th
  // power.
  const auto width = static_cast<std::uint32_t>(std::bit_width(k));
  for (std::uint32_t i = 0; i < width; ++i) {
    if (((k >> i) & 1) == 0) continue;
    QUENLOR_INVARIANT(i < powers.size(), "bounded-code power must exist");
    set = powers[i].apply(set);
    if (set.is_empty()) return set;
  }
  return set;
}

base::BitSet BoundedCodeIntersectionOracle::apply_up_to(const base::BitSet& set, std::uint64_t k) const {
  QUENLOR_INVARIANT(k != kU64Max, "bounded-code count range must not overflow");
  const std::uint64_t count = k + 1;
  base::BitSet result(pattern_state_count());
  base::BitSet cur = set;
  const auto width = static_cast<std::uint32_t>(std::bit_width(count));
  for (std::uint32_t i = 0; i < width; ++i) {
    if (((count >> i) & 1) == 0) continue;
    QUENLOR_INVARIANT(i < prefix_sums.size() && i < exact_powers.size(), "bounded-code power must exist");
    result.union_with(prefix_sums[i].apply(cur));
    cur = exact_powers[i].apply(cur);
  }
  return result;
}

bool BoundedCodeIntersectionOracle::range_reaches_suffix(const base::BitSet& set, std::uint64_t a) const {
  if (max < a) return false;
  const std::uint64_t need = a >= min ? 0 : min - a;
  if (max - a < need) return false;
  base::BitSet t = apply_exact_count(exact_powers, set, need);
  if (t.is_empty()) return false;
  return !apply_up_to(t, max - a - need).is_disjoint(suffix_accepting);
}

bool BoundedCodeIntersectionOracle::has_future(const BoundedCodeOracleCoordinate& c) {
  const std::size_t n = pattern_state_count();
  if (const auto* p = std::get_if<Env::Prefix>(&c.envelope.v)) {
    QUENLOR_INVARIANT(p->next <= prefix->size(), "prefix position must be inside the prefix");
    const auto rest = std::span<const std::uint8_t>(*prefix).subspan(p->next);
    std::optional<std::uint32_t> reached = feed_pattern(c.pattern_state, rest);
    return reached && range_reaches_suffix(singleton(n, *reached), 0);
  }
  if (const auto* b = std::get_if<Env::Body>(&c.envelope.v)) {
    if (b->body_state == 0) return range_reaches_suffix(singleton(n, c.pattern_state), b->completed);
    if (b->completed >= max) return false;
    base::BitSet row = completion_row(b->body_state, c.pattern_state);
    return !row.is_empty() && range_reaches_suffix(row, b->completed + 1);
  }
  if (const auto* s = std::get_if<Env::Suffix>(&c.envelope.v)) {
    if (s->next > suffix->size()) return false;
    std::optional<std::uint32_t> reached =
        feed_pattern(c.pattern_state, std::span<const std::uint8_t>(*suffix).subspan(s->next));
    return reached && pattern_accepting(*reached);
  }
  return false;
}

const BoolRelation& BoundedCodeIntersectionOracle::completion_relation() {
  const ResidualSettings settings = ResidualSettings::read();
  QUENLOR_INVARIANT(!completion_relations.empty(), "bounded-code oracle must have body states");
  if (completion_relations[0]) return *completion_relations[0];
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = pattern_state_count();
  std::vector<base::BitSet> rows;
  rows.reserve(n);
  for (std::uint32_t p = 0; p < n; ++p) rows.push_back(compute_completion_row(0, p));
  completion_relations[0] = BoolRelation(std::move(rows));
  if (settings.profile_dynamic_residual) {
    diag::line("[quenlor/profile][bounded_code_completion_relation] body_state=0 pattern_states=%zu elapsed_ms=%.3f",
               n, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  return *completion_relations[0];
}

base::BitSet BoundedCodeIntersectionOracle::compute_completion_row(std::uint32_t body_state,
                                                             std::uint32_t pattern_state) const {
  const std::size_t n = pattern_state_count();
  base::BitSet out(n);
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> seen{{pattern_state, body_state}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{pattern_state, body_state}};
  while (!queue.empty()) {
    const auto [q, s] = queue.front();
    queue.pop_front();
    QUENLOR_INVARIANT(s < body->num_states(), "bounded-code body state must be in range");
    for (const CharTransition& t : body->transitions(s)) {
      if (q >= n) continue;
      const std::optional<std::uint32_t> q2 = pattern->step(q, t.byte);
      if (!q2) continue;
      QUENLOR_INVARIANT(t.target < body_productive.size(), "bounded-code body state must be in range");
      if (body_accepting(t.target)) {
        out.set(*q2);
      } else if (body_productive[t.target] && seen.insert({*q2, t.target}).second) {
        queue.emplace_back(*q2, t.target);
      }
    }
  }
  return out;
}

base::BitSet BoundedCodeIntersectionOracle::completion_row(std::uint32_t body_state, std::uint32_t pattern_state) {
  if (body_state < completion_relations.size() && completion_relations[body_state]) {
    std::optional<base::BitSet> row = completion_relations[body_state]->row_bitset(pattern_state);
    QUENLOR_INVARIANT(row.has_value(), "bounded-code completion relation row must exist");
    return std::move(*row);
  }
  const auto key = std::make_pair(body_state, pattern_state);
  if (auto it = completion_row_cache.find(key); it != completion_row_cache.end()) return it->second;
  base::BitSet row = compute_completion_row(body_state, pattern_state);
  completion_row_cache.emplace(key, row);
  return row;
}

void BoundedCodeIntersectionOracle::ensure_power(std::uint32_t exponent) {
  while (exact_powers.size() <= exponent) {
    QUENLOR_INVARIANT(!exact_powers.empty() && !prefix_sums.empty(), "bounded-code power tables must be seeded");
    const BoolRelation& e = exact_powers.back();
    BoolRelation next_sum = prefix_sums.back().union_(e.then(prefix_sums.back()));
    BoolRelation next_power = e.then(e);
    exact_powers.push_back(std::move(next_power));
    prefix_sums.push_back(std::move(next_sum));
  }
}

std::optional<std::vector<base::BitSet>> BoundedCodeIntersectionOracle::body_boundary_future_sets() const {
  if (max > 4096 || completion_relations.empty() || !completion_relations[0]) return std::nullopt;
  const BoolRelation back = completion_relations[0]->transpose();
  const std::size_t n = pattern_state_count();
  std::vector<base::BitSet> f(max + 1, base::BitSet(n));
  for (std::uint64_t i = max + 1; i-- > 0;) {
    if (i >= min) f[i].union_with(suffix_accepting);
    if (i < max) f[i].union_with(back.apply(f[i + 1]));
  }
  return f;
}

std::uint8_t BoundedCodeIntersectionOracle::has_future_with_boundary_table(const BoundedCodeOracleCoordinate& c,
                                                                          const std::vector<base::BitSet>& f) {
  const std::size_t n = pattern_state_count();
  if (max == kU64Max || f.size() != max + 1) return 2;
  for (const base::BitSet& set : f) {
    if (set.len() != n) return 2;
  }
  if (const auto* b = std::get_if<Env::Body>(&c.envelope.v)) {
    if (b->body_state == 0) return b->completed <= max && f[b->completed].contains(c.pattern_state) ? 1 : 0;
    if (b->completed >= max) return 0;
    return completion_row(b->body_state, c.pattern_state).is_disjoint(f[b->completed + 1]) ? 0 : 1;
  }
  if (const auto* p = std::get_if<Env::Prefix>(&c.envelope.v)) {
    QUENLOR_INVARIANT(p->next <= prefix->size(), "prefix position must be inside the prefix");
    std::optional<std::uint32_t> reached =
        feed_pattern(c.pattern_state, std::span<const std::uint8_t>(*prefix).subspan(p->next));
    return reached && f[0].contains(*reached) ? 1 : 0;
  }
  if (std::holds_alternative<Env::Suffix>(c.envelope.v)) return has_future(c) ? 1 : 0;
  return 0;
}

std::uint8_t BoundedCodeIntersectionOracle::has_future_for_slice_proof(const BoundedCodeOracleCoordinate& c,
                                                                      const std::vector<base::BitSet>* table) {
  if (table != nullptr) return has_future_with_boundary_table(c, *table);
  if (max == kU64Max || exact_powers.size() < bits() || prefix_sums.size() < bits()) return 2;
  return has_future(c) ? 1 : 0;
}

bool BoundedCodeIntersectionOracle::slice_atom_is_exact_body_code(const SliceAtomAutomaton& atom) const {
  const std::size_t states = atom.accepting.size();
  if (atom.start >= states || atom.live.size() != states || atom.class_count == 0) return false;
  if (states > std::numeric_limits<std::size_t>::max() / atom.class_count) return false;
  if (atom.transitions.size() != states * atom.class_count || atom.byte_to_class.size() != 256) return false;
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> seen{{atom.start, 0}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{atom.start, 0}};
  while (!queue.empty()) {
    const auto [a, s] = queue.front();
    queue.pop_front();
    for (int byte = 0; byte < 256; ++byte) {
      const std::uint32_t cls = atom.byte_to_class[byte];
      if (cls >= atom.class_count) return false;
      const std::size_t index = static_cast<std::size_t>(a) * atom.class_count + cls;
      QUENLOR_INVARIANT(index < atom.transitions.size(), "slice atom transition must be inside its table");
      const std::uint32_t a2 = atom.transitions[index];
      if (a2 >= states || !atom.live[a2]) continue;
      const std::optional<std::uint32_t> s2 = body->step(s, static_cast<std::uint8_t>(byte));
      if (!s2) return false;
      if (body_accepting(*s2)) {
        if (!atom.accepting[a2]) return false;
        continue;
      }
      if (atom.accepting[a2] || !body_productive[*s2]) return false;
      if (seen.insert({a2, *s2}).second) queue.emplace_back(a2, *s2);
    }
  }
  return true;
}

std::optional<base::BitSet> BoundedCodeIntersectionOracle::atom_image(const SliceAtomAutomaton& atom,
                                                                std::uint32_t w) const {
  const std::size_t states = atom.accepting.size();
  base::BitSet image(pattern_state_count());
  absl::flat_hash_set<Triple> seen{{atom.start, w, 0}};
  std::deque<Triple> queue{{atom.start, w, 0}};
  while (!queue.empty()) {
    const Triple t = queue.front();
    queue.pop_front();
    if (atom.class_count != 0 && t.a > std::numeric_limits<std::size_t>::max() / atom.class_count) return std::nullopt;
    for (int byte = 0; byte < 256; ++byte) {
      const std::size_t index = static_cast<std::size_t>(t.a) * atom.class_count + atom.byte_to_class[byte];
      if (index >= atom.transitions.size()) return std::nullopt;
      const std::uint32_t a2 = atom.transitions[index];
      if (a2 >= states || a2 >= atom.live.size() || !atom.live[a2]) continue;
      const std::optional<std::uint32_t> b2 = body->step(t.b, static_cast<std::uint8_t>(byte));
      const std::optional<std::uint32_t> p2 =
          t.p < pattern->num_states() ? pattern->step(t.p, static_cast<std::uint8_t>(byte)) : std::nullopt;
      if (!b2 || !p2) return std::nullopt;
      if (atom.accepting[a2]) {
        if (!body_accepting(*b2)) return std::nullopt;
        image.set(*p2);
        continue;
      }
      if (body_accepting(*b2) || !body_productive[*b2]) return std::nullopt;
      if (seen.insert({a2, *p2, *b2}).second) queue.push_back({a2, *p2, *b2});
    }
  }
  if (image.is_empty()) return std::nullopt;
  return image;
}

std::optional<std::uint32_t> BoundedCodeIntersectionOracle::uniform_slice_repeat_radius(
    const BoundedCodeOracleCoordinate& c, bool exact_body_code, std::uint64_t atom_key,
    absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<base::BitSet>>& image_cache,
    const std::vector<base::BitSet>* table, const SliceAtomAutomaton& atom, std::uint32_t cap) const {
  const auto* b = std::get_if<Env::Body>(&c.envelope.v);
  if (b == nullptr || b->body_state != 0) return std::nullopt;
  const std::uint64_t k = b->completed;
  if (k > max) return 0;
  if (!exact_body_code) return std::nullopt;
  const std::uint32_t limit =
      static_cast<std::uint32_t>(std::min<std::uint64_t>({cap, max - k, std::numeric_limits<std::uint32_t>::max()}));
  if (limit == 0) return 0;
  base::BitSet current = singleton(pattern_state_count(), c.pattern_state);
  for (std::uint32_t i = 0;; ++i) {
    if (i == limit) return limit;
    base::BitSet next(pattern_state_count());
    for (std::uint64_t w : current.iter_ones()) {
      const auto key = std::make_pair(atom_key, static_cast<std::uint32_t>(w));
      auto it = image_cache.find(key);
      if (it == image_cache.end()) it = image_cache.emplace(key, atom_image(atom, static_cast<std::uint32_t>(w))).first;
      if (!it->second) return i;
      next.union_with(*it->second);
    }
    if (next.is_empty()) return i;
    const std::uint64_t v = k + i + 1 < k ? kU64Max : k + i + 1;
    for (std::uint64_t w : next.iter_ones()) {
      const bool live = table != nullptr && v < table->size()
                            ? (*table)[v].contains(w)
                            : range_reaches_suffix(singleton(pattern_state_count(), static_cast<std::uint32_t>(w)), v);
      if (!live) return i;
    }
    current = std::move(next);
  }
}

std::optional<std::uint32_t> BoundedCodeIntersectionOracle::invariant_body_repeat_radius(
    const BoundedCodeOracleCoordinate& c, bool exact_body_code, bool single_step_proven, std::uint32_t cap) const {
  const auto* b = std::get_if<Env::Body>(&c.envelope.v);
  if (b == nullptr || b->body_state != 0) return std::nullopt;
  if (b->completed > max) return 0;
  if (!exact_body_code || !single_step_proven || completion_relations.empty() || !completion_relations[0]) {
    return std::nullopt;
  }
  std::optional<base::BitSet> row = completion_relations[0]->row_bitset(c.pattern_state);
  if (!row || row->count_ones() != 1 || !row->contains(c.pattern_state)) return std::nullopt;
  if (!range_reaches_suffix(singleton(pattern_state_count(), c.pattern_state), b->completed)) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>({cap, max - b->completed, std::numeric_limits<std::uint32_t>::max()}));
}

}  // namespace quenlor::lexer
