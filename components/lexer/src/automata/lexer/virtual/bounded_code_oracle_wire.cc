// The bounded-code oracle's stored form: "BCO2" followed by its stored
// fields with sparse relations, and the older dense form that is still read.
//
// The stored fields are the two DFAs (their own record), the productive
// flags, the literals, the bounds, the suffix acceptance set and the three
// relation tables; the caches start empty after a read. A reader of outside
// bytes only decodes: the relations are checked against the pattern's state
// count by `into_oracle`, everything else a query relies on by
// bounded_code_oracle_is_restorable, which every restore asks before it
// trusts an oracle.
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "automata/lexer/virtual/record_vectors.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {
namespace oracle_wire {

constexpr char kSparseMagic[4] = {'B', 'C', 'O', '2'};

#define QUENLOR_ORACLE_TRY(var, expr) \
  auto var = (expr);                  \
  if (!var) return Unexpected(std::move(var.error()))

void write_relation(base::RecordWriter& out, const SparseBoolRelationWire& wire) {
  out.u32(wire.state_count);
  record_vectors::write_vector<std::uint32_t>(out, wire.row_offsets);
  record_vectors::write_vector<std::uint16_t>(out, wire.targets);
}

Expected<SparseBoolRelationWire, std::string> read_relation(base::RecordReader& in) {
  SparseBoolRelationWire wire;
  QUENLOR_ORACLE_TRY(n, in.u32());
  QUENLOR_ORACLE_TRY(offsets, record_vectors::read_vector<std::uint32_t>(in));
  QUENLOR_ORACLE_TRY(targets, record_vectors::read_vector<std::uint16_t>(in));
  wire.state_count = *n;
  wire.row_offsets = std::move(*offsets);
  wire.targets = std::move(*targets);
  return wire;
}

// The older form's relation: its rows as bit sets.
Expected<BoolRelation, std::string> read_dense_relation(base::RecordReader& in) {
  // A bit set record is at least its two u64 counts.
  QUENLOR_ORACLE_TRY(rows, in.count(16));
  std::vector<base::BitSet> out;
  out.reserve(static_cast<std::size_t>(*rows));
  for (std::uint64_t i = 0; i < *rows; ++i) {
    QUENLOR_ORACLE_TRY(row, base::BitSet::read_record(in));
    out.push_back(std::move(*row));
  }
  return BoolRelation(std::move(out));
}

Expected<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> read_bytes(base::RecordReader& in) {
  QUENLOR_ORACLE_TRY(count, in.count(1));
  QUENLOR_ORACLE_TRY(bytes, in.bytes(*count));
  return std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
}

// The fields both forms share, before the three relation tables.
Expected<BoundedCodeAutomata, std::string> read_head(base::RecordReader& in) {
  BoundedCodeAutomata head;
  QUENLOR_ORACLE_TRY(pattern, read_dfa_record(in));
  QUENLOR_ORACLE_TRY(body, read_dfa_record(in));
  QUENLOR_ORACLE_TRY(flags, record_vectors::read_vector<std::uint8_t>(in));
  for (const std::uint8_t flag : *flags) {
    if (flag > 1) return Unexpected(std::string("invalid bounded-code productive flag"));
  }
  QUENLOR_ORACLE_TRY(prefix, read_bytes(in));
  QUENLOR_ORACLE_TRY(suffix, read_bytes(in));
  QUENLOR_ORACLE_TRY(min, in.u64());
  QUENLOR_ORACLE_TRY(max, in.u64());
  QUENLOR_ORACLE_TRY(accepting, base::BitSet::read_record(in));
  head.pattern = std::make_shared<const DFA>(std::move(*pattern));
  head.body = std::make_shared<const DFA>(std::move(*body));
  head.body_productive.assign(flags->begin(), flags->end());
  head.prefix = std::move(*prefix);
  head.suffix = std::move(*suffix);
  head.min = *min;
  head.max = *max;
  head.suffix_accepting = std::move(*accepting);
  return head;
}

BoundedCodeIntersectionOracle oracle_of(BoundedCodeAutomata head) {
  BoundedCodeIntersectionOracle oracle;
  static_cast<BoundedCodeAutomata&>(oracle) = std::move(head);
  return oracle;
}

// The older dense form, decoded whole.
std::optional<BoundedCodeIntersectionOracle> read_dense_oracle(std::span<const std::uint8_t> bytes) {
  base::RecordReader in(bytes);
  auto head = read_head(in);
  if (!head) return std::nullopt;
  BoundedCodeIntersectionOracle oracle = oracle_of(std::move(*head));
  auto completions = in.count(1);
  if (!completions) return std::nullopt;
  for (std::uint64_t i = 0; i < *completions; ++i) {
    auto tag = in.u8();
    if (!tag || *tag > 1) return std::nullopt;
    if (*tag == 0) {
      oracle.completion_relations.emplace_back();
      continue;
    }
    auto relation = read_dense_relation(in);
    if (!relation) return std::nullopt;
    oracle.completion_relations.emplace_back(std::move(*relation));
  }
  for (std::vector<BoolRelation>* table : {&oracle.exact_powers, &oracle.prefix_sums}) {
    auto count = in.count(8);
    if (!count) return std::nullopt;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto relation = read_dense_relation(in);
      if (!relation) return std::nullopt;
      table->push_back(std::move(*relation));
    }
  }
  return oracle;
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Appends each relation of `from`, converted by `one`, to `to`; an absent
// entry of a table of optional relations stays absent. False as soon as one
// does not convert.
template <class From, class To, class One>
bool convert_each(From& from, std::vector<To>& to, One one) {
  for (auto& entry : from) {
    if constexpr (kIsOptional<To>) {
      if (!entry) {
        to.emplace_back();
        continue;
      }
      auto converted = one(*entry);
      if (!converted) return false;
      to.emplace_back(std::move(*converted));
    } else {
      auto converted = one(entry);
      if (!converted) return false;
      to.push_back(std::move(*converted));
    }
  }
  return true;
}

}  // namespace oracle_wire

std::optional<SparseBoundedCodeOracleWire> SparseBoundedCodeOracleWire::from_oracle(
    const BoundedCodeIntersectionOracle& oracle) {
  SparseBoundedCodeOracleWire wire;
  static_cast<BoundedCodeAutomata&>(wire) = oracle;
  const auto sparse = [](const BoolRelation& relation) { return SparseBoolRelationWire::from_relation(relation); };
  if (!oracle_wire::convert_each(oracle.completion_relations, wire.completion_relations, sparse) ||
      !oracle_wire::convert_each(oracle.exact_powers, wire.exact_powers, sparse) ||
      !oracle_wire::convert_each(oracle.prefix_sums, wire.prefix_sums, sparse)) {
    return std::nullopt;
  }
  return wire;
}

std::optional<BoundedCodeIntersectionOracle> SparseBoundedCodeOracleWire::into_oracle(
    SparseBoundedCodeOracleWire wire) {
  if (!wire.pattern || !wire.body || !wire.prefix || !wire.suffix) return std::nullopt;
  const std::size_t n = wire.pattern->num_states();
  BoundedCodeIntersectionOracle oracle =
      oracle_wire::oracle_of(std::move(static_cast<BoundedCodeAutomata&>(wire)));
  const auto dense = [n](SparseBoolRelationWire& entry) {
    return SparseBoolRelationWire::into_relation(std::move(entry), n);
  };
  if (!oracle_wire::convert_each(wire.completion_relations, oracle.completion_relations, dense) ||
      !oracle_wire::convert_each(wire.exact_powers, oracle.exact_powers, dense) ||
      !oracle_wire::convert_each(wire.prefix_sums, oracle.prefix_sums, dense)) {
    return std::nullopt;
  }
  return oracle;
}

Expected<void, std::string> SparseBoundedCodeOracleWire::write_record(base::RecordWriter& out) const {
  if (auto written = write_dfa_record(*pattern, out); !written) return written;
  if (auto written = write_dfa_record(*body, out); !written) return written;
  out.u64(body_productive.size());
  for (const bool flag : body_productive) out.u8(flag ? 1 : 0);
  out.u8s(*prefix);
  out.u8s(*suffix);
  out.u64(min);
  out.u64(max);
  suffix_accepting.write_record(out);
  out.u64(completion_relations.size());
  for (const std::optional<SparseBoolRelationWire>& entry : completion_relations) {
    out.u8(entry ? 1 : 0);
    if (entry) oracle_wire::write_relation(out, *entry);
  }
  for (const std::vector<SparseBoolRelationWire>* table : {&exact_powers, &prefix_sums}) {
    out.u64(table->size());
    for (const SparseBoolRelationWire& entry : *table) oracle_wire::write_relation(out, entry);
  }
  return {};
}

Expected<SparseBoundedCodeOracleWire, std::string> SparseBoundedCodeOracleWire::read_record(base::RecordReader& in) {
  QUENLOR_ORACLE_TRY(head, oracle_wire::read_head(in));
  SparseBoundedCodeOracleWire wire;
  static_cast<BoundedCodeAutomata&>(wire) = std::move(*head);
  QUENLOR_ORACLE_TRY(completions, in.count(1));
  for (std::uint64_t i = 0; i < *completions; ++i) {
    QUENLOR_ORACLE_TRY(tag, in.u8());
    if (*tag > 1) return Unexpected(std::string("invalid bounded-code relation tag"));
    if (*tag == 0) {
      wire.completion_relations.emplace_back();
      continue;
    }
    QUENLOR_ORACLE_TRY(relation, oracle_wire::read_relation(in));
    wire.completion_relations.emplace_back(std::move(*relation));
  }
  for (std::vector<SparseBoolRelationWire>* table : {&wire.exact_powers, &wire.prefix_sums}) {
    // A relation record is at least its state count and two u64 counts.
    QUENLOR_ORACLE_TRY(count, in.count(20));
    for (std::uint64_t i = 0; i < *count; ++i) {
      QUENLOR_ORACLE_TRY(relation, oracle_wire::read_relation(in));
      table->push_back(std::move(*relation));
    }
  }
  return wire;
}

std::vector<std::uint8_t> serialize_bounded_code_oracle(const BoundedCodeIntersectionOracle& oracle) {
  std::optional<SparseBoundedCodeOracleWire> wire = SparseBoundedCodeOracleWire::from_oracle(oracle);
  QUENLOR_INVARIANT(wire.has_value(), "bounded-code oracle is within sparse wire limits");
  std::vector<std::uint8_t> out(std::begin(oracle_wire::kSparseMagic), std::end(oracle_wire::kSparseMagic));
  base::RecordWriter w(out);
  QUENLOR_INVARIANT(wire->write_record(w).has_value(), "bounded-code sparse oracle serialization should succeed");
  return out;
}

std::optional<BoundedCodeIntersectionOracle> decode_bounded_code_oracle(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), oracle_wire::kSparseMagic, 4) != 0) {
    return oracle_wire::read_dense_oracle(bytes);
  }
  base::RecordReader in(bytes.subspan(4));
  auto wire = SparseBoundedCodeOracleWire::read_record(in);
  if (!wire) return std::nullopt;
  return SparseBoundedCodeOracleWire::into_oracle(std::move(*wire));
}

bool bounded_code_oracle_is_restorable(const BoundedCodeIntersectionOracle& o) {
  if (!o.pattern || !o.body || !o.prefix || !o.suffix) return false;
  const std::size_t n = o.pattern->num_states();
  const std::size_t m = o.body->num_states();
  if (n < 1 || n > kBoundedCodeMaxPatternStates || m < 1) return false;
  if (o.pattern->has_epsilon_transitions() || o.body->has_epsilon_transitions()) return false;
  if (o.body_productive.size() != m || o.completion_relations.size() != m || !o.completion_relations[0]) return false;
  if (o.min > o.max || o.prefix->empty() || o.suffix->empty() || o.suffix_accepting.len() != n) return false;
  if (o.exact_powers.size() != o.prefix_sums.size() || o.exact_powers.size() < o.bits()) return false;
  for (const std::optional<BoolRelation>& relation : o.completion_relations) {
    if (relation && !relation->valid_for(n)) return false;
  }
  for (const std::vector<BoolRelation>* table : {&o.exact_powers, &o.prefix_sums}) {
    for (const BoolRelation& relation : *table) {
      if (!relation.valid_for(n)) return false;
    }
  }
  return true;
}

namespace {

bool same_relation(const BoolRelation& x, const BoolRelation& y) {
  if (x.dimension() != y.dimension()) return false;
  for (std::size_t i = 0; i < x.dimension(); ++i) {
    if (x.row_bitset(i) != y.row_bitset(i)) return false;
  }
  return true;
}

// Whether every stored power follows from the one before it: exact power
// k + 1 is exact power k composed with itself, prefix sum k + 1 is prefix
// sum k joined with exact power k followed by prefix sum k, and prefix sum 0
// is the identity. With the first exact power checked, the tables are then
// the ones the expression builds. Level by level, the two relations of a
// level are laid out as dense rows (a stored relation may be sparse, and
// composing over sparse rows sets one bit at a time) and every row of the
// next level is checked on its own on the data-parallel pool: about the
// work of rebuilding, spread over the pool, with two levels held at a time.
bool stored_powers_follow_each_other(const BoundedCodeIntersectionOracle& o, std::size_t n) {
  const std::vector<BoolRelation>& powers = o.exact_powers;
  const std::vector<BoolRelation>& sums = o.prefix_sums;
  // A compile builds exactly one level per bit of the maximum; more would
  // only be work.
  if (powers.size() != o.bits() || sums.size() != o.bits()) return false;
  for (const std::vector<BoolRelation>* table : {&powers, &sums}) {
    for (const BoolRelation& relation : *table) {
      if (relation.dimension() != n) return false;
    }
  }
  if (!same_relation(sums[0], BoolRelation::identity(n))) return false;
  std::atomic<bool> holds{true};
  const auto each_row = [&](auto&& check) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end() && holds.load(std::memory_order_relaxed); ++i) {
        if (!check(i)) holds.store(false, std::memory_order_relaxed);
      }
    });
  };
  const auto dense = [&](const BoolRelation& relation) {
    std::vector<base::BitSet> rows(n);
    each_row([&](std::size_t i) {
      std::optional<base::BitSet> row = relation.row_bitset(i);
      if (!row) return false;
      rows[i] = std::move(*row);
      return true;
    });
    return rows;
  };
  for (std::size_t k = 0; k + 1 < powers.size() && holds.load(); ++k) {
    const std::vector<base::BitSet> power = dense(powers[k]);
    const std::vector<base::BitSet> sum = dense(sums[k]);
    if (!holds.load()) break;
    each_row([&](std::size_t i) {
      base::BitSet next(n), next_sum = sum[i];
      for (const std::uint64_t j : power[i].iter_ones()) {
        next.union_with(power[j]);
        next_sum.union_with(sum[j]);
      }
      return powers[k + 1].row_bitset(i) == next && sums[k + 1].row_bitset(i) == next_sum;
    });
  }
  return holds.load();
}

}  // namespace

bool bounded_code_oracle_automata_equal(const BoundedCodeIntersectionOracle& a,
                                        const BoundedCodeIntersectionOracle& b) {
  return *a.pattern == *b.pattern && *a.body == *b.body && *a.prefix == *b.prefix && *a.suffix == *b.suffix &&
         a.min == b.min && a.max == b.max && a.body_productive == b.body_productive &&
         a.suffix_accepting == b.suffix_accepting && a.completion_relations.size() == b.completion_relations.size();
}

bool stored_bounded_code_oracle_matches(const BoundedCodeIntersectionOracle& stored, const Expr& expr, bool canonical,
                                        bool rebuild) {
  std::optional<BoundedCodeIntersectionOracle> automata = BoundedCodeIntersectionOracle::automata_from_expr(expr, canonical);
  if (!automata || !bounded_code_oracle_automata_equal(stored, *automata)) return false;
  // Squaring a relation of n rows ORs n rows of ceil(n / 64) words per
  // member; each power costs two such products.
  const std::uint64_t n = automata->pattern_state_count();
  const std::uint64_t work = n * n * ((n + 63) / 64) * 2 * automata->bits();
  if (rebuild || work <= kStoredOracleRelationCheckWork) {
    automata->seed_relations();
    return bounded_code_oracles_equal(stored, *automata);
  }
  // The one-word relation is cheap to compute and stored twice (completion
  // entry 0 and the first power); the powers above it are checked against
  // each other, so a crafted table cannot give wrong liveness.
  const BoolRelation& one_word = automata->completion_relation();
  return stored.completion_relations[0] && !stored.exact_powers.empty() &&
         same_relation(*stored.completion_relations[0], one_word) && same_relation(stored.exact_powers[0], one_word) &&
         stored_powers_follow_each_other(stored, n);
}

bool bounded_code_oracles_equal(const BoundedCodeIntersectionOracle& a, const BoundedCodeIntersectionOracle& b) {
  if (!bounded_code_oracle_automata_equal(a, b) || a.exact_powers.size() != b.exact_powers.size() ||
      a.prefix_sums.size() != b.prefix_sums.size()) {
    return false;
  }
  const auto same = same_relation;
  for (std::size_t i = 0; i < a.completion_relations.size(); ++i) {
    const auto &x = a.completion_relations[i], &y = b.completion_relations[i];
    if (x.has_value() != y.has_value() || (x && !same(*x, *y))) return false;
  }
  for (std::size_t i = 0; i < a.exact_powers.size(); ++i) {
    if (!same(a.exact_powers[i], b.exact_powers[i]) || !same(a.prefix_sums[i], b.prefix_sums[i])) return false;
  }
  return true;
}

#undef QUENLOR_ORACLE_TRY

}  // namespace quenlor::lexer
