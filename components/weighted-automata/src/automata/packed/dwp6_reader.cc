// The "DWP6" reader into a DWA, with the token-set inventory of row mode 1.
//
// One cursor walks the top level; item bodies are cut out as views and
// decoded on their own, pools of 1024 items or more as parallel maps. The
// order of the checks fixes which message a faulty input gets: every pool
// before the state records, and in row mode 1 the weight ids before the row
// triples, the label order, the targets and the component lengths. States
// that name one row share it; row mode 1 keeps rows packed until first read.
// The whole read runs isolated, so a worker waiting in one of its joins never
// picks up another job that uses this thread's inventory slot.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "automata/packed/pool_sizing.h"
#include "automata/switches.h"
#include "oneapi/tbb/parallel_invoke.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/ordered_decode.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_varint.h"

namespace quenlor::weighted_automata {
namespace dwp6_reader {

using Err = Unexpected<std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kParallelItemsFrom = 1024;

struct Decoded {
  DWA dwa;
  std::optional<PackedDwaTokenSetInventory> inventory;
};

bool parallel_for_count(std::size_t n) { return n >= kParallelItemsFrom && pool_is_parallel(); }

// The inventory of the weights marked on transitions or as final weights.
PackedDwaTokenSetInventory build_inventory(absl::Span<const PackedTokenSetItem> sets,
                                           absl::Span<const PackedGeometry> geometries,
                                           absl::Span<const PackedBytes> weight_bodies,
                                           const std::vector<std::uint8_t>& row_marks,
                                           const std::vector<std::uint8_t>& final_marks) {
  std::vector<std::uint8_t> on_row(sets.size()), on_final(sets.size());
  for (std::size_t w = 0; w < weight_bodies.size(); ++w) {
    if (!row_marks[w] && !final_marks[w]) continue;
    const PackedBytes body = weight_bodies[w];
    if (body[0] == 1) continue;
    // Validated when the weights were decoded.
    std::size_t pos = 1;
    const std::uint32_t g = *take_var_u32(body, pos);
    for (std::size_t k = 0; k < geometries[g].size(); ++k) {
      const std::uint32_t id = *take_var_u32(body, pos);
      on_row[id] |= row_marks[w];
      on_final[id] |= final_marks[w];
    }
  }
  PackedDwaTokenSetInventory inv;
  const auto rows = static_cast<std::size_t>(std::count(on_row.begin(), on_row.end(), 1));
  inv.transition_token_sets.reserve(rows);
  inv.transition_word_spans.reserve(rows);
  inv.final_token_sets.reserve(static_cast<std::size_t>(std::count(on_final.begin(), on_final.end(), 1)));
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto key = reinterpret_cast<std::uintptr_t>(sets[i].set.get());
    if (on_row[i]) {
      inv.transition_token_sets.emplace(key, sets[i].set);
      inv.transition_word_spans.emplace(key, sets[i].word_spans);
    }
    if (on_final[i]) inv.final_token_sets.emplace(key, sets[i].set);
  }
  return inv;
}

using Step = Expected<void, std::string>;

// The reader's working state; each step reads its section from `pos` on, and
// the steps run in the order read() calls them, which fixes the messages.
struct Reader {
  PackedBytes bytes;
  std::size_t pos = 4;
  std::uint32_t start = 0;
  std::vector<PackedTokenSetItem> sets;
  std::vector<PackedGeometry> geometries;
  std::vector<PackedBytes> weight_bodies;
  std::shared_ptr<const std::vector<Weight>> weights;
  std::size_t w_count = 0;
  std::uint8_t mode = 0;
  std::vector<DwaTransitionMap> rows;
  std::vector<std::uint8_t> row_marks;
  std::size_t states_at = 0;
  std::uint32_t state_count = 0;

  // Row mode 1: the shared pool, its target and weight-id sequences, and the
  // rows as (labels, targets, weight ids) triples.
  std::shared_ptr<PackedDwaRowPool> pool;
  std::vector<std::vector<std::uint32_t>> targets, ids;
  std::vector<std::array<std::uint32_t, 3>> triples;

  struct StateRef {
    std::uint32_t row;
    std::uint32_t final_plus_one;
  };
  std::vector<StateRef> refs;
  std::vector<std::uint8_t> final_marks;

  explicit Reader(PackedBytes bytes) : bytes(bytes) {}

  Expected<std::uint32_t, std::string> u32() { return take_var_u32(bytes, pos); }

  // A count, then that many length-prefixed bodies.
  Expected<std::vector<PackedBytes>, std::string> counted_slices(const char* kind, std::uint32_t& count) {
    auto n = u32();
    if (!n) return Err(std::move(n.error()));
    count = *n;
    return take_length_prefixed_slices(bytes, pos, count, kind);
  }

  Step read_token_sets() {
    auto set_count = u32();
    if (!set_count) return Err(std::move(set_count.error()));
    std::uint32_t chunk_count = 0;
    auto chunks = counted_slices("token-set chunk", chunk_count);
    if (!chunks) return Err(std::move(chunks.error()));
    auto chunk_sets = decode_items_in_order<std::vector<PackedTokenSetItem>, PackedBytes>(
        *chunks, parallel_for_count(*set_count), decode_packed_token_set_chunk);
    if (!chunk_sets) return Err(std::move(chunk_sets.error()));
    sets.reserve(*set_count <= bytes.size() ? *set_count : 0);
    for (auto& c : *chunk_sets) {
      for (auto& s : c) sets.push_back(std::move(s));
    }
    if (sets.size() != *set_count) return Err("invalid packed DWA token-set count");
    return {};
  }

  Step read_geometries() {
    std::uint32_t geometry_count = 0;
    auto geometry_bodies = counted_slices("weight geometry", geometry_count);
    if (!geometry_bodies) return Err(std::move(geometry_bodies.error()));
    auto decoded = decode_items_in_order<PackedGeometry, PackedBytes>(
        *geometry_bodies, parallel_for_count(geometry_count), decode_packed_weight_geometry);
    if (!decoded) return Err(std::move(decoded.error()));
    geometries = std::move(*decoded);
    return {};
  }

  Step read_weights() {
    std::uint32_t weight_count = 0;
    auto bodies = counted_slices("weight", weight_count);
    if (!bodies) return Err(std::move(bodies.error()));
    weight_bodies = std::move(*bodies);
    auto decoded_weights = decode_items_in_order<Weight, PackedBytes>(
        weight_bodies, parallel_for_count(weight_count),
        [&](PackedBytes body) { return decode_packed_weight(body, sets, geometries); });
    if (!decoded_weights) return Err(std::move(decoded_weights.error()));
    weights = std::make_shared<const std::vector<Weight>>(std::move(*decoded_weights));
    w_count = weights->size();
    return {};
  }

  // Where the state records start: remembered, and their count read ahead.
  Step read_state_count() {
    states_at = pos;
    auto s = u32();
    if (!s) return Err(std::move(s.error()));
    state_count = *s;
    return {};
  }

  Step read_rows() {
    if (pos >= bytes.size()) return Err("truncated packed DWA row mode");
    mode = bytes[pos++];
    if (mode > 1) return Err("invalid packed DWA row mode");
    if (mode == 0) return read_owned_rows();
    if (auto ok = read_row_sequences(); !ok) return ok;
    if (auto ok = read_row_triples(); !ok) return ok;
    return link_packed_rows();
  }

  // Row mode 0: every row decoded into its own map.
  Step read_owned_rows() {
    std::uint32_t row_count = 0;
    auto row_bodies = counted_slices("transition row", row_count);
    if (!row_bodies) return Err(std::move(row_bodies.error()));
    if (auto ok = read_state_count(); !ok) return ok;
    auto maps = decode_items_in_order<DwaRowMap, PackedBytes>(
        *row_bodies, parallel_for_count(row_count),
        [&](PackedBytes body) { return decode_packed_transition_row(body, *weights, state_count); });
    if (!maps) return Err(std::move(maps.error()));
    rows.reserve(maps->size());
    for (DwaRowMap& m : *maps) rows.emplace_back(std::make_shared<DwaRowMap>(std::move(m)));
    return {};
  }

  // Row mode 1: the label, target and weight-id sequences, and the marks of
  // the weights on transitions.
  Step read_row_sequences() {
    std::uint32_t count = 0;
    auto label_bodies = counted_slices("label sequence", count);
    if (!label_bodies) return Err(std::move(label_bodies.error()));
    // Label sequences are decoded on the calling thread.
    auto labels = decode_items_in_order<std::vector<std::int32_t>, PackedBytes>(*label_bodies, false,
                                                                               decode_packed_label_sequence);
    if (!labels) return Err(std::move(labels.error()));
    pool = std::make_shared<PackedDwaRowPool>();
    pool->labels = std::move(*labels);
    pool->weights = weights;
    auto target_bodies = counted_slices("target sequence", count);
    if (!target_bodies) return Err(std::move(target_bodies.error()));
    auto id_bodies = counted_slices("weight-id sequence", count);
    if (!id_bodies) return Err(std::move(id_bodies.error()));
    using U32Seqs = Expected<std::vector<std::vector<std::uint32_t>>, std::string>;
    auto decode_u32 = [](const std::vector<PackedBytes>& b, const char* kind) -> U32Seqs {
      return decode_items_in_order<std::vector<std::uint32_t>, PackedBytes>(
          b, parallel_for_count(b.size()), [&](PackedBytes body) { return decode_packed_u32_sequence(body, kind); });
    };
    std::optional<U32Seqs> decoded_targets, decoded_ids;
    if (pool_is_parallel()) {
      fork_safe::parallel_invoke([&] { decoded_targets.emplace(decode_u32(*target_bodies, "target")); },
                           [&] { decoded_ids.emplace(decode_u32(*id_bodies, "weight-id")); });
    } else {
      decoded_targets.emplace(decode_u32(*target_bodies, "target"));
      if (*decoded_targets) decoded_ids.emplace(decode_u32(*id_bodies, "weight-id"));
    }
    if (!*decoded_targets) return Err(std::move(decoded_targets->error()));
    if (!*decoded_ids) return Err(std::move(decoded_ids->error()));
    targets = std::move(**decoded_targets);
    ids = std::move(**decoded_ids);
    row_marks.assign(w_count, 0);
    for (const auto& seq : ids) {
      for (std::uint32_t v : seq) {
        if (v >= w_count) return Err("invalid packed DWA weight index");
        row_marks[v] = 1;
      }
    }
    return {};
  }

  Step read_row_triples() {
    auto row_count = u32();
    if (!row_count) return Err(std::move(row_count.error()));
    triples.reserve(std::min<std::size_t>(*row_count, (bytes.size() - pos) / 3));
    for (std::uint32_t r = 0; r < *row_count; ++r) {
      std::array<std::uint32_t, 3> triple;
      for (std::uint32_t& v : triple) {
        auto x = u32();
        if (!x) return Err(std::move(x.error()));
        v = *x;
      }
      if (triple[0] >= pool->labels.size() || triple[1] >= targets.size() || triple[2] >= ids.size()) {
        return Err("invalid packed DWA row-component index");
      }
      triples.push_back(triple);
    }
    return read_state_count();
  }

  // Checks the sequences against each other and the state count, then makes
  // one packed row per triple over the shared pool.
  Step link_packed_rows() {
    for (const auto& seq : pool->labels) {
      for (std::size_t i = 1; i < seq.size(); ++i) {
        if (seq[i - 1] >= seq[i]) return Err("packed DWA transition labels are not strictly increasing");
      }
    }
    for (const auto& seq : targets) {
      for (std::uint32_t v : seq) {
        if (v >= state_count) return Err("invalid packed DWA target state");
      }
    }
    pool->targets = std::move(targets);
    pool->weight_ids = std::move(ids);
    for (const auto& [l, tg, wi] : triples) {
      if (pool->labels[l].size() != pool->targets[tg].size() ||
          pool->labels[l].size() != pool->weight_ids[wi].size()) {
        return Err("mismatched packed DWA row-component lengths");
      }
    }
    std::shared_ptr<const PackedDwaRowPool> shared_pool = std::move(pool);
    rows.reserve(triples.size());
    for (const auto& [l, tg, wi] : triples) {
      auto row = std::make_shared<PackedDwaTransitionRow>();
      row->pool = shared_pool;
      row->label_id = l;
      row->target_id = tg;
      row->weight_id = wi;
      rows.emplace_back(std::shared_ptr<const PackedDwaTransitionRow>(std::move(row)));
    }
    return {};
  }

  Step read_state_refs() {
    pos = states_at;
    auto s = u32();
    if (!s) return Err(std::move(s.error()));
    refs.reserve(std::min<std::size_t>(state_count, (bytes.size() - pos) / 2));
    final_marks.assign(w_count, 0);
    for (std::uint32_t i = 0; i < state_count; ++i) {
      auto row = u32();
      if (!row) return Err(std::move(row.error()));
      if (*row >= rows.size()) return Err("invalid packed DWA transition-row index");
      auto k = u32();
      if (!k) return Err(std::move(k.error()));
      if (*k != 0) {
        if (*k - 1 >= w_count) return Err("invalid packed DWA final-weight index");
        final_marks[*k - 1] = 1;
      }
      refs.push_back({*row, *k});
    }
    if (pos != bytes.size()) return Err("trailing bytes in packed DWA");
    return {};
  }

  // The states (rows shared by index) and, in row mode 1, the inventory.
  void assemble(std::vector<DWAState>& states, Decoded& out) const {
    auto build_states = [&] {
      auto one = [&](std::size_t i) {
        states[i].transitions = rows[refs[i].row];
        if (refs[i].final_plus_one != 0) states[i].final_weight = (*weights)[refs[i].final_plus_one - 1];
      };
      if (parallel_for_count(refs.size())) {
        fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, refs.size()),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            for (std::size_t i = r.begin(); i != r.end(); ++i) one(i);
                          });
      } else {
        for (std::size_t i = 0; i < refs.size(); ++i) one(i);
      }
    };
    auto build_inv = [&] {
      if (mode == 1) out.inventory = build_inventory(sets, geometries, weight_bodies, row_marks, final_marks);
    };
    if (mode == 1 && parallel_for_count(refs.size())) {
      fork_safe::parallel_invoke(build_states, build_inv);
    } else {
      build_states();
      build_inv();
    }
  }
};

Expected<Decoded, std::string> read(PackedBytes bytes) {
  const bool profile = PackedSettings::read().profile_serialization;
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "DWP6", 4) != 0) return Err("invalid packed DWA header");
  Reader reader(bytes);
  auto start = reader.u32();
  if (!start) return Err(std::move(start.error()));
  reader.start = *start;

  using Section = Step (Reader::*)();
  const Section sections[] = {&Reader::read_token_sets, &Reader::read_geometries, &Reader::read_weights,
                              &Reader::read_rows};
  std::array<double, 4> section_ms{};
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    const auto t = Clock::now();
    if (auto ok = (reader.*sections[i])(); !ok) return Err(std::move(ok.error()));
    section_ms[i] = ms_since(t);
  }

  const auto t = Clock::now();
  if (auto ok = reader.read_state_refs(); !ok) return Err(std::move(ok.error()));
  Decoded out;
  std::vector<DWAState> states(reader.refs.size());
  reader.assemble(states, out);
  if (reader.state_count >= 1 && reader.start >= reader.state_count) return Err("invalid packed DWA start state");
  const double state_refs_ms = ms_since(t);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][dwa_packed_load] bytes=%zu token_sets_ms=%.3f geometries_ms=%.3f weights_ms=%.3f "
                 "rows_ms=%.3f state_refs_ms=%.3f\n",
                 bytes.size(), section_ms[0], section_ms[1], section_ms[2], section_ms[3], state_refs_ms);
  }
  out.dwa.states = std::move(states);
  out.dwa.start_state = reader.start;
  out.dwa.shared_transition_rows = true;
  out.dwa.invalidate_graph_caches();
  return out;
}

}  // namespace dwp6_reader

Expected<DWA, std::string> DWA::from_packed_bytes(absl::Span<const std::uint8_t> bytes) {
  take_packed_decode_token_set_inventory();
  std::optional<Expected<dwp6_reader::Decoded, std::string>> decoded;
  fork_safe::isolate([&] { decoded.emplace(dwp6_reader::read(bytes)); });
  if (!*decoded) return Unexpected(std::move(decoded->error()));
  // Stored only once the whole read succeeded.
  if ((*decoded)->inventory) install_packed_decode_token_set_inventory(std::move(*(*decoded)->inventory));
  return std::move((*decoded)->dwa);
}

Expected<std::pair<DWA, std::optional<PackedDwaTokenSetInventory>>, std::string> DWA::from_artifact_packed_bytes(
    absl::Span<const std::uint8_t> bytes) {
  auto dwa = from_packed_bytes(bytes);
  if (!dwa) return Unexpected(std::move(dwa.error()));
  return std::pair{std::move(*dwa), take_packed_decode_token_set_inventory()};
}

}  // namespace quenlor::weighted_automata
