// Product byte classes and class rows.
//
// Bytes that every component state sends to the same target (or nowhere) form
// one class, so a product steps each class once. The partition starts as all
// 256 bytes and is refined by every distinct per-state target set of every
// component; class numbers are positions in the final partition, which
// depends only on the component order and, within a state, on the order in
// which its targets first occur in byte order. Each component's transitions
// are then rewritten once as rows of (class, target), ascending by class.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include <absl/container/flat_hash_set.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {
namespace {

// The byte sets that one state sends to each distinct target, targets in
// order of first occurrence.
void for_each_target_set(const DFAState& state, std::vector<std::pair<std::uint32_t, base::U8Set>>& scratch,
                         const auto& apply) {
  scratch.clear();
  // Bytes ascend, and neighbouring bytes mostly share a target: the entry
  // of the last byte is tried before the scan.
  std::size_t last = 0;
  for (const CharTransition& t : state.transitions) {
    if (last >= scratch.size() || scratch[last].first != t.target) {
      auto it = std::find_if(scratch.begin(), scratch.end(), [&](const auto& entry) { return entry.first == t.target; });
      if (it == scratch.end()) {
        scratch.emplace_back(t.target, base::U8Set());
        it = scratch.end() - 1;
      }
      last = static_cast<std::size_t>(it - scratch.begin());
    }
    scratch[last].second.insert(t.byte);
  }
  for (const auto& entry : scratch) apply(entry.second);
}

class ClassRefiner {
 public:
  void apply(const base::U8Set& set) {
    if (seen_.insert(set).second) partition_ = refine_u8_partitions(std::move(partition_), set);
  }
  void apply_dfa(const DFA& dfa) {
    std::vector<std::pair<std::uint32_t, base::U8Set>> scratch;
    for (const DFAState& state : dfa.states()) for_each_target_set(state, scratch, [&](const base::U8Set& s) { apply(s); });
  }
  ProductByteClasses finish() const {
    ProductByteClasses out;
    out.class_bytes.reserve(partition_.size());
    for (std::size_t i = 0; i < partition_.size(); ++i) {
      out.class_bytes.push_back(partition_[i].to_vec());
      for (std::uint8_t b : out.class_bytes.back()) out.byte_to_class[b] = static_cast<std::uint8_t>(i);
    }
    return out;
  }

 private:
  std::vector<base::U8Set> partition_{base::U8Set::all()};
  absl::flat_hash_set<base::U8Set> seen_;
};

}  // namespace

std::vector<base::U8Set> refine_u8_partitions(std::vector<base::U8Set> partition, const base::U8Set& set) {
  std::vector<base::U8Set> out;
  out.reserve(partition.size() * 2);
  const base::U8Set outside = set.complement();
  for (const base::U8Set& cls : partition) {
    const base::U8Set in = cls.intersection(set);
    const base::U8Set rest = cls.intersection(outside);
    if (!in.is_empty()) out.push_back(in);
    if (!rest.is_empty()) out.push_back(rest);
  }
  return out;
}

ProductByteClasses compute_product_equivalence_classes(std::span<const ProductComponent> components) {
  ClassRefiner refiner;
  for (const ProductComponent& c : components) {
    if (const DFA* dfa = c.dfa_backing()) {
      refiner.apply_dfa(*dfa);
    } else if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&c.node())) {
      for (const base::U8Set& set : *seq->sets) refiner.apply(set);
    } else {
      refiner.apply_dfa(*std::get<ProductComponent::VirtualRepeat>(c.node()).body);
    }
  }
  return refiner.finish();
}

ProductByteClasses compute_dfa_byte_equivalence_classes(std::span<const DFA* const> dfas) {
  ClassRefiner refiner;
  for (const DFA* dfa : dfas) refiner.apply_dfa(*dfa);
  return refiner.finish();
}

std::vector<CharTransition> expand_class_row(std::span<const ClassEntry> row,
                                             std::span<const std::vector<std::uint8_t>> class_bytes) {
  std::size_t covered = 0;
  for (const ClassEntry& e : row) {
    QUENLOR_INVARIANT(e.cls < class_bytes.size(), "product class out of range");
    covered += class_bytes[e.cls].size();
  }
  // The classes are disjoint byte sets: each byte's target goes into a table
  // and its bit into a 256-bit set, which is read back in byte order, with
  // neither a sort nor a sweep of the bytes no class of the row holds.
  std::array<std::uint32_t, 256> table;  // read only where `present` is set
  std::array<std::uint64_t, 4> present{};
  for (const ClassEntry& e : row) {
    for (std::uint8_t b : class_bytes[e.cls]) {
      table[b] = e.target;
      present[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }
  std::vector<CharTransition> out;
  out.reserve(covered);
  for (std::size_t w = 0; w < present.size(); ++w) {
    for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
      const auto b = static_cast<std::uint8_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      out.push_back({b, table[b]});
    }
  }
  return out;
}

std::size_t product_class_count(std::span<const std::uint8_t> byte_to_class) {
  if (byte_to_class.empty()) return 0;
  return std::size_t{*std::max_element(byte_to_class.begin(), byte_to_class.end())} + 1;
}

std::vector<ClassRow> build_product_class_transitions_for_dfa(const DFA& dfa,
                                                              std::span<const std::uint8_t> byte_to_class) {
  const std::size_t classes = product_class_count(byte_to_class);
  const auto states = dfa.states();
  std::vector<ClassRow> rows(states.size());
  // No class can be emitted from an empty map, so its rows stay empty.
  if (classes == 0) return rows;
  auto build_rows = [&](const tbb::blocked_range<std::size_t>& range) {
    std::array<std::uint32_t, 256> first_target;
    for (std::size_t s = range.begin(); s != range.end(); ++s) {
      // Only class numbers are written and read: the rest stays untouched.
      std::fill_n(first_target.begin(), classes, UINT32_MAX);
      for (const CharTransition& t : states[s].transitions) {
        QUENLOR_INVARIANT(t.byte < byte_to_class.size(), "byte outside the product class map");
        const std::uint8_t c = byte_to_class[t.byte];
        if (first_target[c] == UINT32_MAX) first_target[c] = t.target;
      }
      ClassRow& row = rows[s];
      for (std::size_t c = 0; c < classes; ++c) {
        if (first_target[c] != UINT32_MAX) row.push_back({static_cast<std::uint8_t>(c), first_target[c]});
      }
    }
  };
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, states.size(), 256), build_rows);
  return rows;
}

const std::vector<ClassRow>& ProductComponentClassTransitions::any_rows() const {
  return std::visit([](const auto& kind) -> const std::vector<ClassRow>& { return kind.rows; }, rows);
}

std::size_t ProductComponentClassTransitions::entry_count() const {
  std::size_t entries = 0;
  for (const ClassRow& row : any_rows()) entries += row.size();
  return entries;
}

std::size_t product_class_transition_entries(std::span<const ProductComponentClassTransitions> transitions) {
  std::size_t entries = 0;
  for (const auto& t : transitions) entries += t.entry_count();
  return entries;
}

std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    std::span<const ProductComponent> components, std::span<const std::uint8_t> byte_to_class) {
  std::vector<ProductComponentClassTransitions> out;
  out.reserve(components.size());
  for (const ProductComponent& c : components) {
    if (const DFA* dfa = c.dfa_backing()) {
      out.push_back({ProductComponentClassTransitions::Dfa{build_product_class_transitions_for_dfa(*dfa, byte_to_class)}});
    } else if (const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&c.node())) {
      out.push_back({ProductComponentClassTransitions::VirtualRepeat{
          build_product_class_transitions_for_dfa(*repeat->body, byte_to_class)}});
    } else {
      const std::vector<base::U8Set>& sets = *std::get<ProductComponent::FixedSequence>(c.node()).sets;
      std::vector<ClassRow> rows(sets.size() + 1);
      for (std::uint32_t i = 0; i < sets.size(); ++i) {
        std::vector<std::uint8_t> classes;
        for (std::uint8_t b : sets[i].to_vec()) {
          QUENLOR_INVARIANT(b < byte_to_class.size(), "byte outside the product class map");
          classes.push_back(byte_to_class[b]);
        }
        std::sort(classes.begin(), classes.end());
        classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
        for (std::uint8_t cls : classes) rows[i].push_back({cls, i + 1});
      }
      out.push_back({ProductComponentClassTransitions::FixedSequence{std::move(rows)}});
    }
  }
  return out;
}

}  // namespace quenlor::lexer
