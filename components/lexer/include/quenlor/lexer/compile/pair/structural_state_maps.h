// Structural state maps of a terminal expression pair compiled as two
// products (full and synthesized) of the same number of components.
//
// Component i of the full product corresponds to component i of the
// synthesized one. For each such pair a map from full to synthesized
// component states is proven by the first proof road that applies (equal
// DFAs, the joint homomorphism walk, the layered bounded-suffix map, the
// zero-minimum repeat dominance map, the vocabulary exact-state certifier,
// the depth-bounded Moore map). Every full product state, a tuple of
// component states, is then translated component by component into the
// synthesized product state that stands for it; maps that know alternative
// synthesized states let the dense two-component lookup try them. What has
// no image is reported missing, with the mapped tuple as a seed for
// augmenting the synthesized product.
//
// Ownership: maps are plain values owned by the caller; the operations only
// read their arguments and fan out onto the compile thread pool with results
// in input order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/pair/repeat_state_maps.h"
#include "quenlor/lexer/settings_fwd.h"
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"

namespace quenlor::lexer {

// The proven map of one component pair. Every variant has a primary map
// (one synthesized state per full component state); all but Direct also
// know alternative synthesized states for some full states.
class ProductComponentStateMap {
 public:
  struct Direct {
    std::vector<std::uint32_t> state_map;
  };
  struct LayeredBoundedSuffix {
    DirectBoundedSuffixStateMap map;
  };
  struct ZeroMinRepeatSuffix {
    ZeroMinRepeatSuffixStateMap map;
  };
  // The first candidate of each full state is its primary image.
  struct VocabularyExact {
    CertifiedVocabularyExactStateCandidates candidates;
  };
  using Node = std::variant<Direct, LayeredBoundedSuffix, ZeroMinRepeatSuffix, VocabularyExact>;

  ProductComponentStateMap(Node node) : node_(std::move(node)) {}

  const Node& node() const { return node_; }
  bool is_direct() const { return std::holds_alternative<Direct>(node_); }
  std::span<const std::uint32_t> primary() const;
  // The synthesized states other than its primary image that may stand for
  // full state `state`, in trial order, appended to `out` (for
  // VocabularyExact its whole candidate list).
  void append_alternatives(std::uint32_t state, std::vector<std::uint32_t>& out) const;

 private:
  Node node_;
};

// The switches of the component maps, read once per preparation:
// QUENLOR_UNSAFE_STRUCTURAL_MAP_HORIZON (an unsigned decimal with an
// optional leading "+", anything else absent) and
// QUENLOR_DISABLE_STRUCTURAL_COMPONENT_VOCABULARY_MAP (off when unset,
// empty, "0" or "false").
struct ComponentStateMapSettings {
  std::optional<std::uint64_t> unsafe_horizon;
  bool vocabulary_map_disabled = false;
};
ComponentStateMapSettings read_component_state_map_settings();
ComponentStateMapSettings read_component_state_map_settings(const Settings& settings);

// What every component pair of one preparation shares.
struct ComponentStateMapInputs {
  bool profile = false;  // QUENLOR_PROFILE_TOKENIZER_TIMING, read once by the preparation
  std::uint64_t depth = 0;  // the byte horizon: the vocabulary's longest token
  std::span<const std::uint8_t> relevant_bytes;  // the bytes the vocabulary uses, ascending
  // Handed to the installed vocabulary certifier; without it that road is
  // skipped.
  const vocab::Vocab* vocab = nullptr;
  // The vocabulary's tokens with its shared repeat-horizon cache, for the
  // repeat maps; absent falls back to the byte horizon alone.
  std::optional<RepeatHorizonVocabulary> horizon_vocabulary;
  ComponentStateMapSettings settings;  // defaults: no override, vocabulary road on
};

// Only a full component of at most 4096 states and a synthesized one of at
// most 2048, with at most 2,000,000 state pairs, go through the vocabulary
// road (it builds two tokenizers and reads the whole vocabulary).
inline constexpr std::uint64_t kVocabularyComponentMapMaxFullStates = 4096;
inline constexpr std::uint64_t kVocabularyComponentMapMaxSynthesizedStates = 2048;
inline constexpr std::uint64_t kVocabularyComponentMapMaxStatePairs = 2'000'000;

// The map of component pair `component` by the first proof road that
// applies; none when neither side has a mapping DFA (a fixed sequence) or no
// road proves a map. Reads no switch (`inputs.settings` and `settings` carry
// them); with `inputs.profile` prints the road taken.
std::optional<ProductComponentStateMap> product_component_state_map(std::uint64_t component,
                                                                    const ProductComponent& full,
                                                                    const ProductComponent& synthesized,
                                                                    const Expr& full_expr,
                                                                    const Expr& synthesized_expr,
                                                                    const ComponentStateMapInputs& inputs,
                                                                    const Settings& settings);

// The dense two-component translation table holds at most this many cells
// ((S0 + 1) x (S1 + 1), 64 MiB of u32); larger products use the hashed
// lookup and try no alternatives.
inline constexpr std::uint64_t kDenseProductTranslationMaxEntries = 16'777'216;
inline constexpr std::uint32_t kMissingProductState = 0xFFFFFFFF;

// Per full product state (the full trace's tuples), the synthesized product
// state whose tuple is the mapped full tuple, or kMissingProductState. A
// component whose image is its synthesized dead state (`dead_states`, one
// per synthesized component) is left out of the mapped tuple. One map and
// one dead state per synthesized component.
std::vector<std::uint32_t> translate_full_product_states(const ProductBuildTrace& full,
                                                         const ProductBuildTrace& synthesized,
                                                         std::span<const ProductComponentStateMap> maps,
                                                         std::span<const std::optional<std::uint32_t>> dead_states);

// The mapped tuples (primary images, dead ones left out) of the listed full
// states, in order: the seeds from which the synthesized product grows the
// states the translation missed.
std::vector<ProductTuple> product_translation_seed_tuples(const ProductStateTuples& full,
                                                          std::span<const ProductComponentStateMap> maps,
                                                          std::span<const std::optional<std::uint32_t>> dead_states,
                                                          std::span<const std::uint64_t> full_states);

}  // namespace quenlor::lexer
