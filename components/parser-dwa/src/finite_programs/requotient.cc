// The requotient: signatures of points over the live weights name the
// classes (numbered by first point, so the numbering follows the input
// alone); every live weight becomes the set of classes whose representative
// it holds, checked by decoding it back before anything is changed.
#include "quenlor/parser_dwa/finite_programs/requotient.h"

#include <string>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::parser_dwa::finite_programs::finite_requotient {

namespace {

template <typename State, typename F>
void for_each_weight(State& s, F&& f) {
  f(s.final_weight);
  for (auto& e : s.epsilons) f(e.second);
  for (auto& [label, entries] : s.transitions) {
    for (auto& e : entries) f(e.second);
  }
}

}  // namespace

std::vector<std::uint64_t> Decoder::decode_value(const std::vector<std::uint64_t>& class_bits) const {
  std::vector<std::uint64_t> out(rows, 0);
  for (std::size_t c = 0; c < classes.size(); ++c) {
    QUENLOR_INVARIANT(c / 64 < class_bits.size(), "requotient class word out of range");
    if (((class_bits[c / 64] >> (c % 64)) & 1) == 0) continue;
    for (const auto& [row, mask] : classes[c]) {
      QUENLOR_INVARIANT(row < rows, "requotient row out of range");
      out[row] |= mask;
    }
  }
  return out;
}

FiniteBoundaryDwa Decoder::decode(FiniteBoundaryDwa automaton) const {
  for (auto& w : automaton.weights) w = decode_value(w);
  automaton.tsid_count = rows;
  automaton.token_count = bits;
  return automaton;
}

Result apply(std::vector<FastBoundaryNwaState>& states, FastBoundaryWeightInterner& interner) {
  Result failed;
  Result not_selected{Outcome::kNotSelected, std::nullopt};
  const std::size_t ids = interner.size();
  if (ids < 2) return failed;
  absl::btree_set<std::uint32_t> used{kEmptyWeightId, kFullWeightId};
  bool in_range = true;
  for (const auto& s : states) {
    for_each_weight(s, [&](std::uint32_t w) {
      in_range = in_range && w < ids;
      used.insert(w);
    });
  }
  if (!in_range) return failed;
  const std::vector<std::uint32_t> live(used.begin(), used.end());
  const std::uint64_t sig_words = (live.size() + 63) / 64;
  const std::uint64_t rows = interner.rows(), bits = interner.bits();
  std::uint64_t points = 0, cells = 0;
  if (__builtin_mul_overflow(rows, bits, &points) || __builtin_mul_overflow(points, sig_words, &cells)) return failed;
  if (cells > kMaxSignatureWords) return not_selected;
  Decoder decoder;
  decoder.rows = rows;
  decoder.bits = bits;
  decoder.points = points;
  std::vector<std::uint64_t> representatives;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> class_of;
  for (std::uint64_t p = 0; p < points; ++p) {
    const std::uint64_t row = p / bits, bit = p % bits;
    std::vector<std::uint64_t> signature(sig_words, 0);
    for (std::size_t j = 0; j < live.size(); ++j) {
      if ((interner.words(live[j])[row] >> bit) & 1) signature[j / 64] |= std::uint64_t{1} << (j % 64);
    }
    auto [it, fresh] = class_of.try_emplace(std::move(signature), static_cast<std::uint32_t>(decoder.classes.size()));
    if (fresh) {
      decoder.classes.emplace_back();
      representatives.push_back(p);
    }
    auto& list = decoder.classes[it->second];
    if (!list.empty() && list.back().first == row) {
      list.back().second |= std::uint64_t{1} << bit;
    } else {
      list.emplace_back(row, std::uint64_t{1} << bit);
    }
  }
  const std::uint64_t classes = decoder.classes.size();
  const std::uint64_t new_rows = (classes + 63) / 64;
  if (new_rows >= rows) return not_selected;
  std::optional<FastBoundaryWeightInterner> next = FastBoundaryWeightInterner::create(new_rows, 64);
  if (!next) return failed;
  next->inherit_run_state(interner);
  std::vector<std::uint32_t> remap(ids, 0xFFFFFFFFu);
  for (std::uint32_t w : live) {
    WeightRow set(new_rows, 0);
    const auto words = interner.words(w);
    for (std::uint64_t c = 0; c < classes; ++c) {
      const std::uint64_t p = representatives[c];
      if ((words[p / bits] >> (p % bits)) & 1) set[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    if (classes % 64 != 0 && (set[0] & 1) != 0) set.back() |= ~std::uint64_t{0} << (classes % 64);
    remap[w] = next->intern(std::move(set));
  }
  if (next->exhausted) return failed;
  QUENLOR_INVARIANT(remap[kEmptyWeightId] == kEmptyWeightId && remap[kFullWeightId] == kFullWeightId,
                    "requotient moved the reserved weights: " + std::to_string(remap[kEmptyWeightId]) + ", " +
                        std::to_string(remap[kFullWeightId]));
  for (std::uint32_t w : live) {
    const auto fresh = next->words(remap[w]);
    const auto old = interner.words(w);
    if (decoder.decode_value(std::vector<std::uint64_t>(fresh.begin(), fresh.end())) !=
        std::vector<std::uint64_t>(old.begin(), old.end())) {
      return failed;
    }
  }
  for (auto& s : states) for_each_weight(s, [&](std::uint32_t& w) { w = remap[w]; });
  interner = std::move(*next);
  return Result{Outcome::kApplied, std::move(decoder)};
}

}  // namespace quenlor::parser_dwa::finite_programs::finite_requotient
