#include "runtime/static_observation/static_observation.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include <blake3.h>

#include "quenlor/lexer/virtual/residual_runtime.h"

#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/artifact/record_io.h"
#include "runtime/constraint/token_space.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_observation {
namespace {

constexpr char kFingerprintTag[] = "quenlor-static-leaf-observation-v1";
constexpr std::uint64_t kHorizonLimit = 0xFFFFFFFF;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

std::optional<std::uint32_t> checked_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

std::optional<std::uint32_t> project_unit(const lexer::VirtualZeroMinUnitRepeatMaskProjection& p, std::uint32_t q) {
  if (q < p.full_physical_state_count) return q;
  const std::uint64_t above = std::uint64_t{q} - p.full_physical_state_count;
  if (above >= p.full_max) return std::nullopt;
  const std::uint64_t count = above + 1;
  if (count < p.full_min) {
    if (count < p.lower_start) return p.deep_lower_state == kNone ? std::nullopt : std::optional(p.deep_lower_state);
    return checked_add(p.lower_offset, count - p.lower_start);
  }
  if (count < p.upper_start) return p.interior_state == kNone ? std::nullopt : std::optional(p.interior_state);
  return checked_add(p.upper_offset, count - p.upper_start);
}

std::optional<std::uint32_t> project_residual(std::span<const lexer::VirtualResidualMaskProjection> projections,
                                              std::uint32_t q) {
  for (const lexer::VirtualResidualMaskProjection& p : projections) {
    if (!p.runtime || !p.runtime->handles_state(q)) continue;
    const auto coordinate = p.runtime->oracle_coordinate(q);
    if (!coordinate) continue;
    const std::optional<std::uint32_t> local = p.local_state_for_coordinate(*coordinate);
    if (!local || !p.local_to_mask_state || *local >= p.local_to_mask_state->size()) continue;
    const std::uint32_t mapped = (*p.local_to_mask_state)[*local];
    if (mapped == kNone) continue;
    if (const std::optional<std::uint32_t> state = checked_add(mapped, p.state_offset)) return state;
  }
  return std::nullopt;
}

// Feeds the hasher, charging each descriptor and list against the budget.
class BudgetedHasher {
 public:
  BudgetedHasher() { blake3_hasher_init(&hasher_); }
  void raw(const void* data, std::size_t size) { blake3_hasher_update(&hasher_, data, size); }
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    raw(b, 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    raw(b, 8);
  }
  // The piece's u64 byte length, then its bytes.
  bool piece(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > left_) return false;
    left_ -= bytes.size();
    u64(bytes.size());
    raw(bytes.data(), bytes.size());
    return true;
  }
  Digest finish() {
    Digest out{};
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher hasher_;
  std::uint64_t left_ = kFingerprintWorkBudget;
};

std::vector<std::uint8_t> encode_u32s(std::vector<std::uint32_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<std::uint8_t> out;
  base::RecordWriter(out).u32s(values);
  return out;
}

std::vector<std::uint8_t> encode_transitions(const lexer::Tokenizer& tokenizer, std::uint32_t state) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> edges;
  lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(state);
  while (const std::optional<lexer::CharTransition> t = it.next()) edges.emplace_back(t->byte, t->target);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::uint8_t> out;
  base::RecordWriter writer(out);
  writer.u64(edges.size());
  for (const auto& [byte, target] : edges) {
    writer.u8(byte);
    writer.u32(target);
  }
  return out;
}

std::vector<std::uint32_t> bit_list(const base::BitSet& bits) {
  std::vector<std::uint32_t> out;
  for (const std::size_t i : bits.iter_ones()) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

Expected<std::shared_ptr<const LeafObservation>, std::string> observe_leaf(const lexer::Tokenizer& tokenizer,
                                                                           std::uint64_t horizon) {
  if (horizon > kRepresentationBudget) {
    return Unexpected(std::string("static observation horizon exceeds its representation budget"));
  }
  const std::uint64_t h = std::max<std::uint64_t>(horizon, 1);
  std::optional<std::pair<lexer::Tokenizer, Projection>> built;
  const std::optional<std::uint64_t> work = lexer::virtual_residual_mask_projection_dense_state_work(tokenizer, h);
  if (work && *work <= kRepresentationBudget) {
    if (auto residual = lexer::virtual_residuals_mask_tokenizer(tokenizer, h)) {
      built.emplace(std::move(residual->first), ResidualProjection{std::move(residual->second)});
    }
  }
  if (!built) {
    // The plain build: its numbering depends on the tokenizer and horizon
    // alone, which a load must reproduce.
    if (auto product = lexer::virtual_binary_repeat_intersections_mask_tokenizer(tokenizer, h, false)) {
      built.emplace(std::move(product->first), ProductProjection{std::move(product->second)});
    }
  }
  if (!built) {
    if (auto unit = lexer::virtual_unit_repeat_mask_tokenizer(tokenizer, h)) {
      built.emplace(std::move(unit->first), UnitProjection{unit->second});
    }
  }
  if (!built) {
    return Unexpected(
        std::string("virtual lexer has no supported finite boundary observation projection at the full vocabulary horizon"));
  }
  if (built->first.has_virtual_runtime() || built->first.num_states() > kRepresentationBudget) {
    return Unexpected(std::string("static observation is not finite within its representation budget"));
  }
  auto observation = std::make_shared<LeafObservation>();
  observation->tokenizer = std::move(built->first);
  observation->projection = std::move(built->second);
  observation->physical_states = tokenizer.num_states();
  return std::shared_ptr<const LeafObservation>(std::move(observation));
}

// The composition's internal TSID groups, per TSID its tokenizer states:
// the stored ones, else the inverse of its state relation. With an
// observation the stored groups are the identity over the projected
// coordinate, which the physical states' TSIDs alone never show: keys of
// projected states no physical state reaches have no state of their own.
std::vector<std::vector<std::uint32_t>> internal_tsid_groups(const Constraint& c) {
  if (c.static_tables.static_mask_tables && !c.static_tables.static_mask_tables->internal_tsid_to_states.empty()) {
    return c.static_tables.static_mask_tables->internal_tsid_to_states;
  }
  std::vector<std::vector<std::uint32_t>> groups;
  const std::size_t states =
      std::max(c.static_tables.state_to_internal_tsid.size(),
               c.static_tables.state_internal_tsid_offsets.empty() ? std::size_t{0} : c.static_tables.state_internal_tsid_offsets.size() - 1);
  for (std::size_t s = 0; s < states; ++s) {
    for (const std::uint32_t tsid : internal_tsids_for_state(c, static_cast<std::uint32_t>(s))) {
      if (tsid == kNone) continue;
      if (tsid >= groups.size()) groups.resize(std::size_t{tsid} + 1);
      groups[tsid].push_back(static_cast<std::uint32_t>(s));
    }
  }
  return groups;
}

bool is_identity(const std::vector<std::vector<std::uint32_t>>& groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].size() != 1 || groups[i][0] != i) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> LeafObservation::project(std::uint32_t state) const {
  std::optional<std::uint32_t> projected = std::visit(
      [&](const auto& p) -> std::optional<std::uint32_t> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, UnitProjection>) {
          return project_unit(p.projection, state);
        } else if constexpr (std::is_same_v<P, ProductProjection>) {
          for (const auto& product : p.projections) {
            if (const std::optional<std::uint32_t> s = product.project(state)) return s;
          }
          return std::nullopt;
        } else {
          return project_residual(p.projections, state);
        }
      },
      projection);
  if (!projected && state < physical_states) projected = state;
  return projected;
}

Expected<Digest, std::string> LeafObservation::fingerprint() const {
  const Unexpected<std::string> over(std::string("static observation fingerprint exceeds its work budget"));
  BudgetedHasher h;
  h.raw(kFingerprintTag, sizeof(kFingerprintTag) - 1);
  std::vector<std::vector<std::uint8_t>> descriptors;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, UnitProjection>) {
          h.u8(0);
          descriptors.push_back(p.projection.observation_descriptor());
        } else {
          h.u8(std::is_same_v<P, ProductProjection> ? 1 : 2);
          for (const auto& one : p.projections) descriptors.push_back(one.observation_descriptor());
        }
      },
      projection);
  h.u64(descriptors.size());
  for (const auto& d : descriptors) {
    if (!h.piece(d)) return over;
  }
  const std::uint32_t states = tokenizer.num_states();
  h.u32(physical_states);
  h.u32(states);
  h.u32(tokenizer.num_terminals());
  h.u32(0);
  for (std::uint32_t s = 0; s < states; ++s) {
    if (!h.piece(encode_u32s(tokenizer.singleton_epsilon_closure(s)))) return over;
    if (!h.piece(encode_u32s(bit_list(tokenizer.matched_terminal_bitset(s))))) return over;
    if (!h.piece(encode_u32s(bit_list(tokenizer.possible_future_terminals(s))))) return over;
    if (!h.piece(encode_transitions(tokenizer, s))) return over;
  }
  return h.finish();
}

Expected<RecursiveStaticObservation, std::string> RecursiveStaticObservation::prepare(
    std::span<const Constraint* const> leaves, std::uint64_t horizon) {
  RecursiveStaticObservation out;
  out.leaf_offsets = {1};
  LeafObservations observations;
  for (const Constraint* leaf : leaves) {
    const lexer::Tokenizer& tokenizer = *leaf->tokenizer;
    std::shared_ptr<const LeafObservation> observation;
    if (tokenizer.has_virtual_runtime()) {
      Expected<std::shared_ptr<const LeafObservation>, std::string> observed = observe_leaf(tokenizer, horizon);
      if (!observed) return Unexpected(std::move(observed.error()));
      observation = std::move(*observed);
    }
    const std::uint32_t size = observation ? observation->tokenizer.num_states() : tokenizer.num_states();
    const std::optional<std::uint32_t> end = checked_add(out.leaf_offsets.back(), size);
    if (!end) return Unexpected(std::string("finite observation coordinate overflow"));
    out.leaf_offsets.push_back(*end);
    std::optional<Digest> digest;
    if (observation) {
      Expected<Digest, std::string> fingerprint = observation->fingerprint();
      if (!fingerprint) return Unexpected(std::move(fingerprint.error()));
      digest = *fingerprint;
    }
    out.fingerprints.push_back(digest);
    observations.push_back(std::move(observation));
  }
  if (horizon > kHorizonLimit) return Unexpected(std::string("finite observation horizon overflow"));
  out.version = 1;
  out.horizon = static_cast<std::uint32_t>(std::max<std::uint64_t>(horizon, 1));
  out.runtime.get_or_init([&] { return std::move(observations); });
  return out;
}

std::optional<std::uint32_t> RecursiveStaticObservation::leaf_key(std::size_t leaf, const Constraint& leaf_constraint,
                                                                  std::uint32_t state) const {
  const LeafObservations* observations = runtime.get();
  if (observations == nullptr || leaf >= observations->size() || leaf + 1 >= leaf_offsets.size()) return std::nullopt;
  std::uint32_t projected = state;
  if (const LeafObservation* observation = (*observations)[leaf].get()) {
    const std::optional<std::uint32_t> mapped = observation->project(state);
    if (!mapped || *mapped >= observation->tokenizer.num_states()) return std::nullopt;
    projected = *mapped;
  } else if (state >= leaf_constraint.tokenizer->num_states()) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> key = checked_add(leaf_offsets[leaf], projected);
  if (!key || *key >= leaf_offsets[leaf + 1]) return std::nullopt;
  return key;
}

Expected<void, std::string> RecursiveStaticObservation::validate(const Constraint& composition) const {
  using E = Unexpected<std::string>;
  if (!composition.uses_compact_segmented_parser_runtime()) {
    return E(std::string("projected static observations require a recursive parser"));
  }
  Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> built = composition.recursive_parser_layout();
  if (!built) return E(std::move(built.error()));
  if (*built == nullptr) return E(std::string("projected static observations require a recursive parser"));
  const RecursiveParserLayout& layout = **built;
  const std::uint64_t longest = std::max<std::uint64_t>(max_token_byte_len(composition), 1);
  if (version != 1 || horizon == 0 || horizon > kRepresentationBudget || horizon < longest) {
    return E(std::string("invalid or insufficient static observation vocabulary horizon"));
  }
  const std::size_t leaf_count = layout.leaves.size();
  if (leaf_offsets.size() != leaf_count + 1 || fingerprints.size() != leaf_count || leaf_offsets[0] != 1) {
    return E(std::string("invalid recursive static observation leaf inventory"));
  }
  std::vector<const Constraint*> leaves;
  for (std::size_t i = 0; i < leaf_count; ++i) {
    const Constraint* resolved = composition.recursive_leaf_constraint(i);
    if (resolved == nullptr) return E(std::string("invalid projected observation component path"));
    leaves.push_back(resolved);
  }
  if (runtime.get() == nullptr) {
    Expected<RecursiveStaticObservation, std::string> rebuilt = prepare(leaves, horizon);
    if (!rebuilt) return E(std::move(rebuilt.error()));
    if (rebuilt->leaf_offsets != leaf_offsets || rebuilt->fingerprints != fingerprints) {
      return E(std::string("saved static observation transport differs from its exact finite reconstruction"));
    }
    // A concurrent validation may have filled the cell first; its result is
    // the same.
    runtime.get_or_init([&] { return *rebuilt->runtime.get(); });
  }
  const LeafObservations& observations = *runtime.get();
  std::uint64_t e = 1;
  for (std::size_t i = 0; i < leaf_count; ++i) {
    if (i >= observations.size()) return E(std::string("missing finite observation runtime"));
    const lexer::Tokenizer& effective = observations[i] ? observations[i]->tokenizer : *leaves[i]->tokenizer;
    if (effective.has_virtual_runtime() || leaf_offsets[i] != e) {
      return E(std::string("recursive static observation is not a finite contiguous coordinate"));
    }
    const std::optional<std::uint32_t> next = checked_add(e, effective.num_states());
    if (!next) return E(std::string("recursive static observation overflow"));
    if (*next != leaf_offsets[i + 1]) return E(std::string("recursive static observation size disagrees with its component"));
    e = *next;
  }
  const std::vector<std::vector<std::uint32_t>> groups = internal_tsid_groups(composition);
  if (groups.size() != e) return E(std::string("projected static observation differs from coordinator TSID domain"));
  if (!is_identity(groups)) {
    return E(std::string("projected static observation requires the exact identity exclusion coordinate"));
  }
  const auto* image_cell = composition.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get();
  if (image_cell == nullptr || *image_cell == nullptr) {
    return E(std::string("projected static observation has no physical runtime image"));
  }
  const std::vector<std::vector<std::uint32_t>>& image = **image_cell;
  if (image.size() != layout.total_tokenizer_states) {
    return E(std::string("projected static observation physical image has the wrong length"));
  }
  for (std::size_t i = 0; i < leaf_count; ++i) {
    const std::uint32_t states = leaves[i]->tokenizer->num_states();
    for (std::uint32_t j = 0; j < states; ++j) {
      const std::optional<std::uint32_t> key = leaf_key(i, *leaves[i], j);
      if (!key) return E(std::string("physical state leaves its finite observation view"));
      const std::uint64_t scoped = std::uint64_t{layout.leaf_tokenizer_state_offsets[i]} + j;
      if (scoped >= image.size() || image[scoped].size() != 1 || image[scoped].front() != *key) {
        return E(std::string("projected static observation physical image is inconsistent"));
      }
    }
  }
  return {};
}

void RecursiveStaticObservation::write_record(base::RecordWriter& out) const {
  out.u32s(leaf_offsets);
  out.u32(version);
  out.u32(horizon);
  out.u64(fingerprints.size());
  for (const std::optional<Digest>& digest : fingerprints) {
    out.u8(digest ? 1 : 0);
    if (digest) {
      for (const std::uint8_t b : *digest) out.u8(b);
    }
  }
}

Expected<RecursiveStaticObservation, std::string> RecursiveStaticObservation::read_record(base::RecordReader& in) {
  namespace record_io = artifact::record_io;
  return record_io::read_at_edge([&] {
    RecursiveStaticObservation out;
    out.leaf_offsets = record_io::take(in.u32s());
    out.version = record_io::read_u32(in);
    out.horizon = record_io::read_u32(in);
    const std::uint64_t count = record_io::take(in.count(1));
    out.fingerprints.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t flag = record_io::read_u8(in);
      if (flag == 0) {
        out.fingerprints.emplace_back();
        continue;
      }
      if (flag != 1) throw record_io::RecordReadError{"invalid static observation fingerprint flag"};
      const auto bytes = record_io::take(in.bytes(32));
      Digest digest{};
      std::copy(bytes.begin(), bytes.end(), digest.begin());
      out.fingerprints.push_back(digest);
    }
    return out;
  });
}

Expected<LegacyRecursiveStaticObservation, std::string> LegacyRecursiveStaticObservation::read_record(
    base::RecordReader& in) {
  auto values = in.u32s();
  if (!values) return Unexpected(std::move(values.error()));
  return LegacyRecursiveStaticObservation{std::move(*values)};
}

}  // namespace quenlor::runtime::static_observation

namespace quenlor::runtime {

std::optional<std::uint32_t> Constraint::static_exclusion_state(std::uint32_t scoped_state) const {
  if (!composition.static_dynamic_overlay || !composition.static_dynamic_overlay->recursive_static_observation) return scoped_state;
  const std::optional<std::pair<std::size_t, std::uint32_t>> local = recursive_tokenizer_leaf_state(scoped_state);
  if (!local) return std::nullopt;
  const Constraint* leaf = recursive_leaf_constraint(local->first);
  if (leaf == nullptr) return std::nullopt;
  return composition.static_dynamic_overlay->recursive_static_observation->leaf_key(local->first, *leaf, local->second);
}

std::optional<std::uint32_t> Constraint::static_observation_key_count() const {
  if (!composition.static_dynamic_overlay || !composition.static_dynamic_overlay->recursive_static_observation) return std::nullopt;
  const std::vector<std::uint32_t>& offsets = composition.static_dynamic_overlay->recursive_static_observation->leaf_offsets;
  if (offsets.empty()) return std::nullopt;
  return offsets.back();
}

}  // namespace quenlor::runtime
