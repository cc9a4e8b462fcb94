#include "quenlor/dwa_merge/global_id_map.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "merge_common.h"
#include "quenlor/dwa_merge/settings.h"

namespace quenlor::dwa_merge {
namespace {

using Signature = absl::InlinedVector<std::uint32_t, 16>;

template <typename Seq>
struct SeqHash {
  std::size_t operator()(const Seq& s) const {
    weight::FxHasher h;
    for (auto v : s) h.add(v);
    return h.finish();
  }
};

// The class of `original` in `dim`, kUnmapped for none (an id at or past the
// class count counts as none).
std::uint32_t class_of(const ManyToOneIdMap& dim, std::size_t original) {
  if (original >= dim.original_to_internal.size()) return kUnmapped;
  const std::uint32_t c = dim.original_to_internal[original];
  return c < dim.num_classes() ? c : kUnmapped;
}

[[noreturn]] void fail_index(const std::string& what, std::size_t input) {
  fail_internal_invariant("unified global id map: " + what + " (input " + std::to_string(input) + ")");
}

// Calls f(t, c) for every original t below `end` with a class c in `dim`:
// through the table, or through the members of a lists-only map (class by
// class; each reader below is indifferent to the order).
template <typename F>
void for_each_class_member(const ManyToOneIdMap& dim, std::size_t end, F&& f) {
  if (dim.lists_only()) {
    for (std::uint32_t c = 0; c < dim.num_classes(); ++c) {
      for (std::uint32_t t : dim.internal_to_originals[c]) {
        if (t < end) f(std::size_t{t}, c);
      }
    }
    return;
  }
  const std::size_t stop = std::min(dim.original_to_internal.size(), end);
  for (std::size_t t = 0; t < stop; ++t) {
    if (const std::uint32_t c = class_of(dim, t); c != kUnmapped) f(t, c);
  }
}

// The readers by original need every input's table.
void check_tables(const IdMapRefs& inputs) {
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k]->vocab_tokens.lists_only()) fail_index("token map without its table in a signature merge", k);
  }
}

void check_state_cover(const IdMapRefs& inputs, std::size_t num_raw_tsids) {
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k]->tokenizer_states.original_to_internal.size() < num_raw_tsids) {
      fail_index("tokenizer-state map shorter than the raw state count", k);
    }
  }
}

// Every token an input maps lies at or below the largest token id.
void check_token_bound(const InternalIdMap& map, std::size_t k, std::uint32_t max_token) {
  const ManyToOneIdMap& dim = map.vocab_tokens;
  if (dim.lists_only()) {
    for (const std::vector<std::uint32_t>& members : dim.internal_to_originals) {
      for (std::uint32_t t : members) {
        if (t > max_token) fail_index("token above the largest token id", k);
      }
    }
    return;
  }
  const auto& fwd = dim.original_to_internal;
  for (std::size_t t = std::size_t{max_token} + 1; t < fwd.size(); ++t) {
    if (class_of(dim, t) != kUnmapped) fail_index("token above the largest token id", k);
  }
}

// Classes keyed by signature, numbered by first occurrence.
struct SignatureClasses {
  std::vector<std::uint32_t> forward;
  std::vector<Signature> signatures;
  std::vector<std::vector<std::uint32_t>> members;
};

template <typename SigOf>
SignatureClasses classes_by_signature(std::size_t count, SigOf&& sig_of, bool skip_all_unmapped) {
  SignatureClasses out;
  out.forward.assign(count, kUnmapped);
  absl::flat_hash_map<Signature, std::uint32_t, SeqHash<Signature>> index;
  Signature sig;
  for (std::size_t r = 0; r < count; ++r) {
    sig_of(r, sig);
    if (skip_all_unmapped && std::all_of(sig.begin(), sig.end(), [](std::uint32_t v) { return v == kUnmapped; })) {
      continue;
    }
    auto [it, fresh] = index.try_emplace(sig, static_cast<std::uint32_t>(out.signatures.size()));
    if (fresh) {
      out.signatures.push_back(sig);
      out.members.emplace_back();
    }
    out.forward[r] = it->second;
    out.members[it->second].push_back(static_cast<std::uint32_t>(r));
  }
  return out;
}

// Renumbers the classes in the order `less` gives their signatures.
template <typename Less>
void sort_classes(SignatureClasses& c, Less&& less) {
  const std::size_t n = c.signatures.size();
  if (n < 2) return;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return less(c.signatures[a], c.signatures[b]); });
  std::vector<std::uint32_t> new_id(n);
  for (std::uint32_t i = 0; i < n; ++i) new_id[order[i]] = i;
  for (auto& v : c.forward)
    if (v != kUnmapped) v = new_id[v];
  std::vector<Signature> sigs(n);
  std::vector<std::vector<std::uint32_t>> members(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    sigs[i] = std::move(c.signatures[order[i]]);
    members[i] = std::move(c.members[order[i]]);
  }
  c.signatures = std::move(sigs);
  c.members = std::move(members);
}

ManyToOneIdMap to_dimension(SignatureClasses c) {
  ManyToOneIdMap m;
  m.representative_original_ids.reserve(c.members.size());
  for (const auto& mem : c.members) m.representative_original_ids.push_back(mem.front());
  m.original_to_internal = std::move(c.forward);
  m.internal_to_originals = std::move(c.members);
  return m;
}

SignatureClasses tsid_classes(const IdMapRefs& inputs, std::size_t num_raw_tsids) {
  check_state_cover(inputs, num_raw_tsids);
  return classes_by_signature(
      num_raw_tsids,
      [&](std::size_t r, Signature& sig) {
        sig.clear();
        for (const auto* in : inputs) sig.push_back(class_of(in->tokenizer_states, r));
      },
      false);
}

// Global tokens input by input, local token by local token; members and
// representatives copied from the local class, or moved out of it when the
// caller hands the inputs over (`donors`, the same maps, writable).
std::pair<ManyToOneIdMap, std::vector<DirectTokenMap>> direct_token_layout(const IdMapRefs& inputs,
                                                                            std::uint32_t max_token,
                                                                            std::span<InternalIdMap* const> donors) {
  ManyToOneIdMap m;
  m.original_to_internal.assign(std::size_t{max_token} + 1, kUnmapped);
  std::vector<DirectTokenMap> direct(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto& dim = inputs[k]->vocab_tokens;
    direct[k].assign(dim.num_classes(), kUnmapped);
    for (std::uint32_t c = 0; c < dim.num_classes(); ++c) {
      const auto& mem = dim.internal_to_originals[c];
      if (mem.empty()) continue;
      const auto g = static_cast<std::uint32_t>(m.internal_to_originals.size());
      for (std::uint32_t t : mem) {
        if (t > max_token) fail_index("token above the largest token id", k);
        m.original_to_internal[t] = g;
      }
      m.representative_original_ids.push_back(c < dim.representative_original_ids.size()
                                                  ? dim.representative_original_ids[c]
                                                  : mem.front());
      if (donors.empty()) {
        m.internal_to_originals.push_back(mem);
      } else {
        m.internal_to_originals.push_back(std::move(donors[k]->vocab_tokens.internal_to_originals[c]));
      }
      direct[k][c] = g;
    }
  }
  return {std::move(m), std::move(direct)};
}

// A source of a token: (input position << 32) | local token.
using Source = std::uint64_t;
using SourceList = absl::InlinedVector<Source, 4>;

// The shared numbering of the source-list layouts; `sources(t, out)` fills
// the sources of token t in position order.
template <typename Sources>
TokenLayout number_by_sources(const IdMapRefs& inputs, std::uint32_t max_token, Sources&& sources) {
  const std::size_t n_tok = std::size_t{max_token} + 1;
  std::vector<std::vector<std::uint8_t>> has_single(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) has_single[k].assign(inputs[k]->vocab_tokens.num_classes(), 0);
  SourceList list;
  for (std::size_t t = 0; t < n_tok; ++t) {
    sources(t, list);
    if (list.size() == 1) has_single[list[0] >> 32][static_cast<std::uint32_t>(list[0])] = 1;
  }
  std::vector<std::vector<std::uint32_t>> single_id(inputs.size());
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    single_id[k].assign(has_single[k].size(), kUnmapped);
    for (std::size_t c = 0; c < has_single[k].size(); ++c)
      if (has_single[k][c]) single_id[k][c] = next++;
  }
  absl::flat_hash_map<SourceList, std::uint32_t, SeqHash<SourceList>> shared;
  TokenLayout out;
  out.tables.resize(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) out.tables[k].resize(has_single[k].size());
  auto& m = out.vocab_tokens;
  m.original_to_internal.assign(n_tok, kUnmapped);
  for (std::size_t t = 0; t < n_tok; ++t) {
    sources(t, list);
    if (list.empty()) continue;
    std::uint32_t g;
    if (list.size() == 1) {
      g = single_id[list[0] >> 32][static_cast<std::uint32_t>(list[0])];
    } else {
      auto [it, fresh] = shared.try_emplace(list, next);
      if (fresh) {
        ++next;
        for (Source s : list) out.tables[s >> 32][static_cast<std::uint32_t>(s)].push_back(it->second);
      }
      g = it->second;
    }
    m.original_to_internal[t] = g;
  }
  m.internal_to_originals.resize(next);
  m.representative_original_ids.assign(next, kUnmapped);
  {
    // Sized first: a few classes hold most of a 100k-token vocabulary.
    std::vector<std::uint32_t> count(next, 0);
    for (std::size_t t = 0; t < n_tok; ++t)
      if (const std::uint32_t g = m.original_to_internal[t]; g != kUnmapped) ++count[g];
    for (std::uint32_t g = 0; g < next; ++g) m.internal_to_originals[g].reserve(count[g]);
  }
  for (std::size_t t = 0; t < n_tok; ++t) {
    const std::uint32_t g = m.original_to_internal[t];
    if (g == kUnmapped) continue;
    if (m.internal_to_originals[g].empty()) m.representative_original_ids[g] = static_cast<std::uint32_t>(t);
    m.internal_to_originals[g].push_back(static_cast<std::uint32_t>(t));
  }
  // The single-source token first, then the shared ones ascending (shared
  // ids grow with first appearance, so they were appended in order).
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    for (std::size_t c = 0; c < single_id[k].size(); ++c) {
      if (single_id[k][c] != kUnmapped) {
        auto& row = out.tables[k][c];
        row.insert(row.begin(), single_id[k][c]);
      }
    }
  }
  return out;
}

}  // namespace

UnifiedGlobalIdMap build_unified_global_id_map(const IdMapRefs& inputs, std::size_t num_raw_tsids,
                                               std::uint32_t max_original_token_id) {
  UnifiedGlobalIdMap out;
  SignatureClasses tsids = tsid_classes(inputs, num_raw_tsids);
  sort_classes(tsids, [](const Signature& a, const Signature& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  out.map.tokenizer_states = to_dimension(std::move(tsids));
  if (token_domains_disjoint(inputs, max_original_token_id)) {
    auto [dim, direct] = direct_token_layout(inputs, max_original_token_id, {});
    out.map.vocab_tokens = std::move(dim);
    out.direct_token_maps = std::move(direct);
    return out;
  }
  check_tables(inputs);
  SignatureClasses tokens = classes_by_signature(
      std::size_t{max_original_token_id} + 1,
      [&](std::size_t t, Signature& sig) {
        sig.clear();
        for (const auto* in : inputs) sig.push_back(class_of(in->vocab_tokens, t));
      },
      true);
  sort_classes(tokens, [](const Signature& a, const Signature& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  out.map.vocab_tokens = to_dimension(std::move(tokens));
  return out;
}

namespace {

// Two source slots per token. Packed slots hold position << 24 | local in
// 32 bits; wide slots hold position << 32 | local.
template <typename Slot>
std::optional<TokenLayout> two_wide_layout(const IdMapRefs& inputs, std::uint32_t max_token) {
  constexpr bool kPacked = sizeof(Slot) == 4;
  constexpr Slot kNone = static_cast<Slot>(~Slot{0});
  const std::size_t n_tok = std::size_t{max_token} + 1;
  std::vector<Slot> first(n_tok, kNone), second(n_tok, kNone);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto& dim = inputs[k]->vocab_tokens;
    check_token_bound(*inputs[k], k, max_token);
    if (dim.num_classes() == 0) continue;
    if (kPacked ? (k >= 255 || dim.num_classes() > 0xFFFFFF) : k >= 65535) return std::nullopt;
    bool wide = false;
    const auto place = [&](std::size_t t, std::uint32_t c) {
      const Slot slot = static_cast<Slot>((static_cast<Slot>(k) << (kPacked ? 24 : 32)) | c);
      if (first[t] == kNone) {
        first[t] = slot;
      } else if (second[t] == kNone) {
        second[t] = slot;
      } else {
        wide = true;
      }
    };
    if (dim.lists_only()) {
      for_each_class_member(dim, n_tok, place);
      if (wide) return std::nullopt;
      continue;
    }
    // The map read through local copies: the slot stores below could alias
    // it, which would reload its bounds on every token.
    const std::size_t end = std::min(dim.original_to_internal.size(), n_tok);
    const std::uint32_t* forward = dim.original_to_internal.data();
    const std::size_t num_classes = dim.num_classes();
    for (std::size_t t = 0; t < end && !wide; ++t) {
      const std::uint32_t c = forward[t];
      if (c < num_classes) place(t, c);
    }
    if (wide) return std::nullopt;
  }
  auto source = [](Slot slot) -> Source {
    if constexpr (kPacked) return (std::uint64_t{slot >> 24} << 32) | (slot & 0xFFFFFFu);
    return slot;
  };
  return number_by_sources(inputs, max_token, [&](std::size_t t, SourceList& out) {
    out.clear();
    if (first[t] != kNone) out.push_back(source(first[t]));
    if (second[t] != kNone) out.push_back(source(second[t]));
  });
}

}  // namespace

std::optional<TokenLayout> build_unified_global_token_id_map_at_most_two_wide(const IdMapRefs& inputs,
                                                                              std::uint32_t max_original_token_id,
                                                                              bool packed) {
  return packed ? two_wide_layout<std::uint32_t>(inputs, max_original_token_id)
                : two_wide_layout<std::uint64_t>(inputs, max_original_token_id);
}

TokenLayout build_unified_global_token_id_map_sparse_generic(const IdMapRefs& inputs,
                                                             std::uint32_t max_original_token_id) {
  const std::size_t n_tok = std::size_t{max_original_token_id} + 1;
  std::vector<std::uint16_t> first_pos(n_tok, 0xFFFF);
  std::vector<std::uint32_t> first_local(n_tok, kUnmapped);
  std::vector<std::uint32_t> extra_index(n_tok, kUnmapped);
  std::vector<SourceList> extra;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (k >= 65535) fail_internal_invariant("too many immediate merge inputs");
    const auto& dim = inputs[k]->vocab_tokens;
    check_token_bound(*inputs[k], k, max_original_token_id);
    for_each_class_member(dim, n_tok, [&](std::size_t t, std::uint32_t c) {
      if (first_pos[t] == 0xFFFF) {
        first_pos[t] = static_cast<std::uint16_t>(k);
        first_local[t] = c;
        return;
      }
      if (extra_index[t] == kUnmapped) {
        extra_index[t] = static_cast<std::uint32_t>(extra.size());
        extra.push_back({(std::uint64_t{first_pos[t]} << 32) | first_local[t]});
      }
      extra[extra_index[t]].push_back((std::uint64_t{k} << 32) | c);
    });
  }
  return number_by_sources(inputs, max_original_token_id, [&](std::size_t t, SourceList& out) {
    out.clear();
    if (extra_index[t] != kUnmapped) {
      out = extra[extra_index[t]];
    } else if (first_pos[t] != 0xFFFF) {
      out.push_back((std::uint64_t{first_pos[t]} << 32) | first_local[t]);
    }
  });
}

FastUnifiedGlobalIdMap build_unified_global_id_map_fast(const IdMapRefs& inputs, std::size_t num_raw_tsids,
                                                        std::uint32_t max_original_token_id,
                                                        std::optional<std::size_t> source, bool proven_disjoint) {
  return detail::build_unified_global_id_map_fast(inputs, num_raw_tsids, max_original_token_id, source,
                                                  proven_disjoint, Settings::read());
}

FastUnifiedGlobalIdMap detail::build_unified_global_id_map_fast(const IdMapRefs& inputs, std::size_t num_raw_tsids,
                                                                std::uint32_t max_original_token_id,
                                                                std::optional<std::size_t> source,
                                                                bool proven_disjoint, const Settings& settings,
                                                                std::span<InternalIdMap* const> donors) {
  QUENLOR_INVARIANT(donors.empty() || (proven_disjoint && donors.size() == inputs.size()),
                    "unified global id map: donated inputs are for the proven-disjoint layout");
  FastUnifiedGlobalIdMap out;
  SignatureClasses tsids = tsid_classes(inputs, num_raw_tsids);
  std::optional<std::vector<std::size_t>> order = experimental_tsid_order(settings.experimental_tsid_order, inputs.size());
  if (!order && source && *source < inputs.size()) {
    order.emplace();
    order->push_back(*source);
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (k != *source) order->push_back(k);
  }
  if (order) {
    sort_classes(tsids, [&](const Signature& a, const Signature& b) {
      for (std::size_t k : *order)
        if (a[k] != b[k]) return a[k] < b[k];
      return false;
    });
  }
  out.tsid_lists.resize(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) out.tsid_lists[k].resize(inputs[k]->tokenizer_states.num_classes());
  for (std::uint32_t g = 0; g < tsids.signatures.size(); ++g) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const std::uint32_t c = tsids.signatures[g][k];
      if (c >= out.tsid_lists[k].size()) fail_index("raw tokenizer state unmapped", k);
      out.tsid_lists[k][c].push_back(g);
    }
  }
  out.map.tokenizer_states = to_dimension(std::move(tsids));

  if (proven_disjoint) {
    // The layout checks every member of every input, in input order, as the
    // bound check of a lists-only map does: only a table needs its own pass.
    const bool lists_only = std::all_of(inputs.begin(), inputs.end(), [](const InternalIdMap* in) {
      return in->vocab_tokens.lists_only();
    });
    if (!lists_only) {
      for (std::size_t k = 0; k < inputs.size(); ++k) check_token_bound(*inputs[k], k, max_original_token_id);
    }
    auto [dim, direct] = direct_token_layout(inputs, max_original_token_id, donors);
    out.map.vocab_tokens = std::move(dim);
    out.tokens.maps = std::move(direct);
    return out;
  }
  std::optional<TokenLayout> layout;
  const TokenLayoutKind kind = settings.first_token_layout;
  if (kind == TokenLayoutKind::kPackedTwoSource) {
    layout = build_unified_global_token_id_map_at_most_two_wide(inputs, max_original_token_id, true);
  }
  if (!layout && kind != TokenLayoutKind::kSparse) {
    layout = build_unified_global_token_id_map_at_most_two_wide(inputs, max_original_token_id, false);
  }
  if (!layout) layout = build_unified_global_token_id_map_sparse_generic(inputs, max_original_token_id);
  out.map.vocab_tokens = std::move(layout->vocab_tokens);
  out.tokens.maps = std::move(layout->tables);
  return out;
}

bool token_domains_disjoint(const IdMapRefs& inputs, std::uint32_t max_original_token_id) {
  for (std::size_t k = 0; k < inputs.size(); ++k) check_token_bound(*inputs[k], k, max_original_token_id);
  std::vector<bool> owned(std::size_t{max_original_token_id} + 1, false);
  bool disjoint = true;
  for (std::size_t k = 0; k < inputs.size() && disjoint; ++k) {
    for_each_class_member(inputs[k]->vocab_tokens, owned.size(), [&](std::size_t t, std::uint32_t) {
      if (owned[t]) disjoint = false;
      owned[t] = true;
    });
  }
  return disjoint;
}

TsidLists build_local_to_global_tsid_map(const InternalIdMap& local, const InternalIdMap& global) {
  TsidLists lists(local.tokenizer_states.num_classes());
  const auto& reps = global.tokenizer_states.representative_original_ids;
  for (std::uint32_t g = 0; g < reps.size(); ++g) {
    const std::uint32_t r = reps[g];
    if (r >= local.tokenizer_states.original_to_internal.size()) {
      fail_internal_invariant("unified global id map: representative beyond the local tokenizer-state map");
    }
    const std::uint32_t c = class_of(local.tokenizer_states, r);
    if (c != kUnmapped) lists[c].push_back(g);
  }
  return lists;
}

TokenTable build_local_to_global_token_map(const InternalIdMap& local,
                                           const std::vector<std::uint32_t>& global_forward) {
  TokenTable table(local.num_internal_tokens());
  for_each_class_member(local.vocab_tokens, global_forward.size(), [&](std::size_t t, std::uint32_t c) {
    if (c < table.size() && global_forward[t] != kUnmapped) table[c].push_back(global_forward[t]);
  });
  for (auto& row : table) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
  return table;
}

TokenTable build_direct_local_to_global_token_map(const DirectTokenMap& direct) {
  TokenTable table(direct.size());
  for (std::size_t c = 0; c < direct.size(); ++c)
    if (direct[c] != kUnmapped) table[c] = {direct[c]};
  return table;
}

}  // namespace quenlor::dwa_merge
