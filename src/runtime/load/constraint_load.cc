#include "runtime/load/constraint_load.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "runtime/prepared_completion/prepared_completion.h"
#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar/token_id_limit.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/compile_context/pools.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/commit/initial_stacks.h"
#include "runtime/constraint/composition/placeholder_token_domain.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/load/containers.h"
#include "runtime/save/weights_section.h"
#include "runtime/load/section_readers.h"
#include "runtime/load/segmented_restore.h"
#include "runtime/save/composition_envelope.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/constraint/composition/composition_validation.h"
#include "runtime/load/static_install.h"
#include "runtime/load/token_mask_cache_section.h"
#include "runtime/load/terminal_checks.h"
#include "runtime/load/virtual_runtimes.h"
#include "runtime/load/vocab_binding.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::load {
namespace {

using artifact_bytes::BackingRef;
using Clock = std::chrono::steady_clock;
using save::SectionIndex;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
template <typename T>
using Leaf = Expected<T, std::string>;

Unexpected<Error> fail(std::string message) { return Unexpected(Error::serialization(std::move(message))); }

// What the parallel leaves return, installed serially after the join.
struct Leaves {
  std::optional<Leaf<std::shared_ptr<const weighted_automata::PackedRuntimeDwa>>> dwa;
  // One of the two, by body version.
  std::optional<Leaf<glr::artifact_serde::DecodedCompactTable>> table;
  std::optional<Leaf<TemplateTable>> template_table;
  std::optional<Leaf<DecodedRuntime>> runtime;
  std::optional<Leaf<lexer::Tokenizer>> tokenizer;
  std::optional<Leaf<std::shared_ptr<const vocab::PackedOriginalTokenMap>>> original_token_map;
  std::optional<Leaf<std::optional<DecodedBufMasks>>> buf_masks;
  std::optional<Leaf<std::optional<TokenMaskCacheArtifact>>> token_mask_cache;
  std::optional<Leaf<DecodedCore>> core;
  std::shared_ptr<const weight::PackedRuntimeWeightPool> weights;
};

std::uint64_t offset_in(const BackingRef& backing, ByteView section) {
  return static_cast<std::uint64_t>(section.data() - backing->data());
}

template <typename F>
auto timed(const char* name, diag::Sink lines, F&& f) {
  const Clock::time_point start = Clock::now();
  auto out = f();
  lines.line("[quenlor/profile][constraint_section] name=%s ms=%.3f", name, ms_since(start));
  return out;
}

Leaves decode_leaves(std::uint16_t version, const Sections& s, const BackingRef& backing, const vocab::Vocab* vocab,
                     const SerializationSettings& settings) {
  const diag::Sink lines = diag::Sink::when(settings.profile);
  Leaves out;
  const auto dwa = [&] { out.dwa = timed("dwa", lines, [&] { return decode_dwa_section(s[save::kDwa], backing); }); };
  const auto table = [&] {
    ByteView bytes = s[save::kTable];
    if (version == 37 || version == 38) {
      out.template_table = decode_template_table(bytes, version, vocab);
      return;
    }
    if (version == 39) {
      if (bytes.size() < 32) {
        out.table = Unexpected(std::string("truncated external LR vocabulary digest"));
        return;
      }
      if (!vocab_digest_matches(bytes.first(32), *vocab)) {
        out.table = Unexpected(std::string("external LR artifact vocabulary content digest mismatch"));
        return;
      }
      bytes = bytes.subspan(32);
    }
    out.table = timed("table", lines, [&] {
      return glr::artifact_serde::from_compact_bytes_deferred_backed(bytes, backing, offset_in(backing, bytes));
    });
  };
  const auto runtime = [&] {
    out.runtime = timed("runtime", lines, [&] { return decode_runtime_section(s[save::kRuntime], backing); });
  };
  const auto tokenizer = [&] {
    const ByteView bytes = s[save::kTokenizer];
    out.tokenizer = timed("tokenizer", lines,
                          [&] { return lexer::from_fast_bytes_backed(bytes, backing, offset_in(backing, bytes)); });
  };
  const auto original_map = [&] {
    const ByteView bytes = s[save::kOriginalTokenMap];
    out.original_token_map = timed("original_token_map", lines, [&] {
      return vocab::PackedOriginalTokenMap::parse_backed(backing, offset_in(backing, bytes), bytes.size());
    });
  };
  const auto buf_masks = [&] {
    out.buf_masks = timed("internal_token_buf_masks", lines,
                          [&] { return decode_internal_token_buf_masks(s[save::kInternalTokenBufMasks], backing); });
  };
  const auto token_mask_cache = [&] {
    out.token_mask_cache = decode_token_mask_cache_section(s[save::kTokenMaskCache], backing, settings);
  };
  const auto core = [&] {
    const Clock::time_point start = Clock::now();
    const ByteView section = s[save::kWeights];
    auto count = weight::PackedRuntimeWeightPool::peek_weight_count(section);
    if (!count) {
      out.core = Unexpected(std::move(count.error()));
      return;
    }
    auto weights = save::non_dwa_weight_pool_from_section(
        artifact_bytes::Window<std::uint8_t>{backing, offset_in(backing, section), section.size()});
    if (!weights) {
      out.core = Unexpected(std::move(weights.error()));
      return;
    }
    lines.line("[quenlor/profile][constraint_section] name=weights_packed ms=%.3f", ms_since(start));
    out.weights = std::move(*weights);
    out.core = timed("core_record", lines, [&] { return decode_core_section(s[save::kCore], *count); });
    if (lines.on() && *out.core) lines.line("[quenlor/profile][constraint_section] name=core_total ms=%.3f", ms_since(start));
  };
  fork_safe::parallel_invoke(
      [&] {
        fork_safe::parallel_invoke([&] { fork_safe::parallel_invoke(dwa, [&] { fork_safe::parallel_invoke(table, runtime); }); },
                             [&] {
                               fork_safe::parallel_invoke([&] { fork_safe::parallel_invoke(tokenizer, original_map); },
                                                    [&] { fork_safe::parallel_invoke(buf_masks, token_mask_cache); });
                             });
      },
      core);
  return out;
}

// The first failure in the fixed leaf order, whichever failed first in time.
std::optional<std::string> first_failure(const Leaves& l) {
  std::optional<std::string> message;
  const auto check = [&](const auto& leaf) {
    if (!message && !*leaf) message = leaf->error();
  };
  check(l.dwa);
  if (l.table) check(l.table);
  if (l.template_table) check(l.template_table);
  check(l.runtime);
  check(l.tokenizer);
  check(l.original_token_map);
  check(l.buf_masks);
  check(l.token_mask_cache);
  check(l.core);
  return message;
}

// The cross-section consistency a compile guarantees and the sections, read
// apart, cannot: every stored terminal, state and token index in range.
std::optional<std::string> check_installed(const Constraint& c, std::size_t internal_tokens) {
  const lexer::Tokenizer& tokenizer = *c.tokenizer;
  const std::uint32_t terminals = tokenizer.num_terminals();
  const std::uint32_t parser_terminals =
      c.template_parser ? c.template_parser->terminal_count : c.table.table->num_terminals;
  const std::optional<TerminalFault> fault = check_terminal_refs({.tokenizer_terminals = terminals,
                                                                  .table_terminals = parser_terminals,
                                                                  .display_names = c.terminal_display_names.size(),
                                                                  .ignore_terminal = c.ignore_terminal,
                                                                  .special_token_terminals = c.special_token_terminals,
                                                                  .late_grammar_slots = c.composition.late_grammar_slots});
  if (fault) {
    switch (*fault) {
      case TerminalFault::TableCount:
      case TerminalFault::DisplayNames:
        return "loaded tokenizer, parse table and terminal names disagree on the terminal count";
      case TerminalFault::IgnoreTerminal:
        return "loaded ignore terminal is out of range";
      case TerminalFault::SpecialTokenTerminal:
        return "loaded special-token terminal is out of range";
      case TerminalFault::SpecialTokenOrder:
        return "loaded special-token pairs are not in ascending order";
      case TerminalFault::LateGrammarSlot:
        return "loaded late grammar slot terminal is out of range";
    }
  }
  if (c.static_tables.terminal_live_states.size() > terminals) return "loaded terminal live states exceed the terminal count";
  const std::uint32_t states = tokenizer.num_states();
  for (const auto& live : c.static_tables.terminal_live_states) {
    for (std::uint32_t s : live) {
      if (s >= states) return "loaded terminal live state is out of range";
    }
  }
  // Deferred expressions are checked when decoded.
  if (tokenizer.deferred_exprs() == nullptr) {
    if (const auto& exprs = tokenizer.exprs(); exprs != nullptr && exprs->size() != terminals) {
      return "loaded terminal expressions disagree with the terminal count";
    }
  }
  const std::size_t mask_rows = c.static_tables.internal_token_buf_offsets.empty() ? c.static_tables.internal_token_buf_masks.size()
                                                                     : c.static_tables.internal_token_buf_offsets.size() - 1;
  if (mask_rows > 0) {
    // Rows past the mapped tokens are internal tokens that only placeholder
    // tokens of open slots reached: they keep their number, with no token.
    if (mask_rows < internal_tokens) {
      return "loaded internal-token buffer masks disagree with the internal token count";
    }
    const std::optional<std::uint32_t> largest = body_max_original_token_id(c);
    const std::uint64_t words = largest ? *largest / 32 + 1 : 0;
    const char* out_of_range = "loaded internal-token buffer-mask word is out of range";
    for (const auto& row : c.static_tables.internal_token_buf_masks) {
      for (const SparseMaskEntry& e : row) {
        if (e.word >= words) return out_of_range;
      }
    }
    if (const auto& flat = c.static_tables.backed_internal_token_buf_flat) {
      for (std::uint64_t k = 0; k < flat->len; ++k) {
        if (flat->get(k)->word_idx >= words) return out_of_range;
      }
    }
  }
  return std::nullopt;
}

// The internal TSIDs a body names: its stored inverse's rows, else one past
// the largest TSID of its state map.
std::uint32_t internal_tsid_count(const Constraint& c, const DecodedCore& core) {
  if (core.internal_tsid_to_states && !core.internal_tsid_to_states->empty()) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(core.internal_tsid_to_states->size(), 0xFFFFFFFFu));
  }
  std::uint32_t count = 0;
  for (const std::uint32_t tsid : c.static_tables.state_to_internal_tsid) {
    if (tsid != 0xFFFFFFFFu) count = std::max(count, tsid + 1);
  }
  return count;
}

// A vocabulary over the constraint's own token bytes.
vocab::Vocab own_vocab(const Constraint& c, std::span<const std::uint32_t> exact_only) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for_each_token_bytes(c, [&](std::uint32_t id, std::string_view bytes) { pairs.emplace_back(id, std::string(bytes)); });
  return vocab::Vocab::create_with_exact_token_ids(std::move(pairs), exact_only);
}

// Whether the caller's vocabulary may stand for the body's: it is the
// external vocabulary itself, or has the body's very token bytes.
bool warm_vocab_matches(const Constraint& c, const vocab::Vocab* warm, const vocab::Vocab* vocab) {
  return warm != nullptr && (vocab != nullptr || token_bytes_match_vocab(c, *warm));
}

// The caller's full vocabulary with its slice tables when a compile or load
// in this process already prepared it, else none: preparing it costs more
// than reading a body's stored slices, reusing it less.
artifact::SharedDynamicMaskVocab prepared_llg_vocab_if_built(const vocab::Vocab& vocab) {
  const std::optional<artifact::OrderedVocabTrieArtifacts> artifacts =
      artifact::cached_ordered_vocab_trie_artifacts(vocab);
  if (!artifacts) return nullptr;
  const artifact::SharedDynamicMaskVocab* built = artifacts->prepared_dynamic_vocab_with_llg->get();
  return built != nullptr ? *built : nullptr;
}

// The mask vocabulary of a dynamic-engine body, built from the very token
// table the commits read, so masks and commits cannot disagree. A stored
// grammar quotient: over a caller's full vocabulary with these very token
// bytes when one is prepared already, else with its stored slices, else
// (none stored) over a full vocabulary of these token bytes. Otherwise the
// external vocabulary, else a caller's vocabulary with these very token
// bytes (its tables are warm), else the stored index once it is checked
// against the token bytes, else one built from them.
std::optional<std::string> install_dynamic_mask_vocab(Constraint& c, DecodedRuntime& runtime, const vocab::Vocab* warm,
                                                      const vocab::Vocab* vocab, diag::Sink lines) {
  const Clock::time_point vocab_start = Clock::now();
  const char* road = "vocabulary";
  std::optional<StoredVocabIndex>& index = runtime.vocab_index;
  std::optional<bool> matched;  // asked once, and only where it decides
  const auto warm_matches = [&] {
    if (!matched) matched = warm_vocab_matches(c, warm, vocab);
    return *matched;
  };
  // A link's walks never take a slice: its mask vocabulary is the plain one
  // the link made, or a later save would store slice tables the link lacks.
  const auto& overlay = c.composition.static_dynamic_overlay;
  const bool linked = c.template_parser != nullptr && overlay && !overlay->segmented_parser_components.empty();
  const auto full_vocab = [&](const vocab::Vocab& v) {
    return linked ? artifact::runtime_dynamic_vocab_for_recursive_provider(v) : artifact::runtime_dynamic_vocab_for_vocab(v);
  };
  artifact::SharedDynamicMaskVocab prepared;
  if (index && index->grammar_quotiented && warm != nullptr) prepared = prepared_llg_vocab_if_built(*warm);
  if (index && index->grammar_quotiented && !index->slices.empty() && !(prepared && warm_matches())) {
    // The slices the compile shared from the full vocabulary are stored: no
    // full vocabulary is prepared, not even from a caller's, which a
    // process that loads rather than compiles seldom has prepared.
    road = "stored_slices";
    auto built = mask_vocab_from_index(std::move(*index), c);
    if (!built) return std::move(built.error());
    c.dynamic_tables.dynamic_mask_vocab = std::move(*built);
  } else if (index && index->grammar_quotiented) {
    road = "stored_quotient";
    std::optional<vocab::Vocab> own;
    if (!warm_matches()) own.emplace(own_vocab(c, {}));
    const artifact::SharedDynamicMaskVocab full = artifact::prepared_llg_dynamic_vocab(own ? *own : *warm);
    auto built = mask_vocab_from_index(std::move(*index), c, full.get());
    if (!built) return std::move(built.error());
    c.dynamic_tables.dynamic_mask_vocab = std::move(*built);
  } else if (warm_matches()) {
    c.dynamic_tables.dynamic_mask_vocab = full_vocab(*warm);
  } else if (index) {
    road = "stored_index";
    auto built = mask_vocab_from_index(std::move(*index), c);
    if (!built) return std::move(built.error());
    // The slices a compile takes from the vocabulary's own tables, word
    // slice included, as the warm road above gets them: the runtime's own
    // preparation would leave the word slice out, and a composition that
    // stores this constraint would differ from one that stores the compiled.
    prepare_llg_slice_leftovers(*token_bytes_entries(c), *built, SliceLeftoverSwitches::for_vocabulary_from_env());
    c.dynamic_tables.dynamic_mask_vocab = std::move(*built);
  } else {
    road = "token_bytes";
    c.dynamic_tables.dynamic_mask_vocab = full_vocab(own_vocab(c, {}));
  }
  lines.line("[quenlor/profile][constraint_load_vocab] from=%s ms=%.3f", road, ms_since(vocab_start));
  return std::nullopt;
}

// The composition metadata is only checked at load; its bytes stay in the
// body until a composition or link asks for its fields. Gives the prepared
// completion a "CMS6" envelope carries, certified once the constraint's
// tokenizer is final.
SharedBytes install_deferred_composition_metadata(Constraint& c, const SharedBytes& body, const BackingRef& backing,
                                                  ByteView composition) {
  SharedBytes prepared_wire;
  if (composition.empty()) {
    c.composition.composition_link_metadata_materialized = true;
    return prepared_wire;
  }
  c.composition.composition_link_metadata_materialized = false;
  c.composition.deferred_composition_metadata_blob =
      Constraint::DeferredCompositionMetadataBytes{body, offset_in(backing, composition), composition.size()};
  if (const std::optional<ByteView> second = save::split_envelope(composition)->second) {
    prepared_wire = std::make_shared<const std::vector<std::uint8_t>>(second->begin(), second->end());
  }
  return prepared_wire;
}

// Token bytes: a window into the body, or the caller's vocabulary.
// The mask vocabulary's tables are dense over ids, so an id no
// compile takes sizes them by itself (2^32 ids ask for gigabytes): refused
// before any of them is built. A caller's vocabulary is checked too, since
// a body names its vocabulary by a public digest.
std::optional<std::string> install_token_bytes(Constraint& c, const vocab::Vocab* vocab, const BackingRef& backing,
                                               ByteView token_section) {
  const auto over_limit = [](std::optional<std::string> over) -> std::optional<std::string> {
    if (over) return "resource limit exceeded: " + *over;
    return std::nullopt;
  };
  // A special token's id sizes the masks as a vocabulary token's does, on
  // every load road (whole, unlinked, component).
  std::vector<std::uint32_t> special_ids;
  special_ids.reserve(c.special_token_terminals.size());
  for (const SpecialTokenTerminal& special : c.special_token_terminals) special_ids.push_back(special.token_id);
  if (auto over = over_limit(grammar::token_id_over_limit(special_ids, "special token ID", grammar::vocab_max_token_id()))) {
    return over;
  }
  if (vocab != nullptr) {
    if (!token_section.empty()) return "external template artifact unexpectedly contains token bytes";
    if (auto over = over_limit(grammar::request_token_ids_over_limit(vocab->entries().ids(),
                                                                     vocab->exact_only_token_ids(), {}))) {
      return over;
    }
    c.token_bytes = vocab->shared_entries();
    return std::nullopt;
  }
  auto packed = vocab::PackedTokenBytes::parse_backed(backing, offset_in(backing, token_section), token_section.size());
  if (!packed) return std::move(packed.error());
  // Entries are in ascending id order: the last is the largest.
  if (const std::size_t n = (*packed)->size(); n > 0) {
    const std::uint32_t largest[] = {*(*packed)->token_id_at(n - 1)};
    if (auto over = over_limit(grammar::token_id_over_limit(largest, "vocabulary token ID",
                                                            grammar::vocab_max_token_id()))) {
      return over;
    }
  }
  c.packed_token_bytes = std::move(*packed);
  c.token_bytes = std::make_shared<const vocab::VocabEntries>();
  return std::nullopt;
}

// The tokenizer with its virtual runtimes restored, then the LR table and
// the terminals' live states.
std::optional<std::string> install_lexer_and_table(Constraint& c, Leaves& leaves, const BackingRef& backing) {
  lexer::Tokenizer tokenizer = std::move(**leaves.tokenizer);
  // The expressions stay their record in the body, decoded when first asked
  // for, unless a virtual runtime is rebuilt from them now.
  if (const std::optional<ByteView>& record = (*leaves.core)->terminal_exprs_bytes) {
    c.saved.saved_terminal_exprs = std::make_shared<const lexer::DeferredTerminalExprs>(
        Table<std::uint8_t>::borrowed(*record, backing), tokenizer.num_terminals(),
        std::move((*leaves.core)->terminal_exprs));
  }
  std::optional<save::DecodedStaticVirtualResidualMask>& residual_mask = (**leaves.runtime).static_residual_mask;
  if (auto error = restore_loaded_virtual_runtimes(tokenizer, c.saved.saved_terminal_exprs, (**leaves.runtime).virtual_runtimes,
                                                   c.runtime_backend, residual_mask ? &*residual_mask : nullptr)) {
    return error;
  }
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  c.static_tables.original_token_to_internal.clear();
  c.static_tables.packed_original_token_to_internal = std::move(**leaves.original_token_map);
  if (leaves.table) {
    glr::artifact_serde::DecodedCompactTable& decoded = **leaves.table;
    // The rules are checked once here (a save writes them again) and stay a
    // window into the body.
    auto rules = glr::artifact_serde::retained_table_rules(decoded.table, decoded.deferred_rules);
    if (!rules) return std::move(rules.error());
    if (decoded.deferred_rules) {
      c.table.deferred_rules =
          std::make_shared<const glr::artifact_serde::DeferredRuleBytes>(std::move(*decoded.deferred_rules));
    }
    c.table.table = std::move(decoded.table);
  }
  c.static_tables.terminal_live_states = std::move((**leaves.runtime).terminal_live_states);
  return std::nullopt;
}

// Parser checks: the template table, the domain labels this build refuses,
// the segmented runtime and a template composition's layout.
std::optional<Error> install_parser(Constraint& c, Leaves& leaves, BodyNesting nesting) {
  if (c.table.table && c.runtime_backend == ConstraintRuntimeBackend::Static) {
    return Error::serialization("retained LR artifacts are supported only for ordinary Dynamic runtimes");
  }
  if (leaves.template_table) {
    if (std::optional<Error> error = install_template_table(std::move(**leaves.template_table), c)) return error;
  }
  const std::vector<std::uint32_t>& labels = (*leaves.core)->parser_state_domain_labels;
  if (!labels.empty()) {
    const std::uint32_t states = c.template_parser ? c.template_parser->state_count : c.table.table->num_states;
    if (auto message = check_domain_labels(labels, states)) return Error::serialization(std::move(*message));
    // The engines of this build carry no domain labels.
    return Error::serialization("parser-state domain labels cannot be loaded by this build");
  }
  DecodedRuntime& runtime = **leaves.runtime;
  if (runtime.segmented) {
    if (std::optional<Error> error =
            restore_segmented_runtime(c, std::move(*runtime.segmented), nesting, internal_tsid_count(c, **leaves.core))) {
      return error;
    }
  }
  if (c.template_parser && c.template_parser->composition) {
    if (std::optional<std::string> invalid = validate_template_composition_layout(c)) {
      return Error::serialization(std::move(*invalid));
    }
  }
  return std::nullopt;
}

// The static tables (true when their dense masks came from the artifact) or
// the dynamic mask vocabulary, each with the residual runtimes' mask-time
// projection; then the template proofs, installed on that vocabulary.
Result<bool> install_mask_tables(Constraint& c, Leaves& leaves, const Sections& s, const BackingRef& backing,
                                 const vocab::Vocab* warm, const vocab::Vocab* vocab, diag::Sink lines) {
  DecodedRuntime& runtime = **leaves.runtime;
  std::optional<save::DecodedStaticVirtualResidualMask>& residual_mask = runtime.static_residual_mask;
  bool dense_masks_loaded = false;
  // An observed composition reads its virtual leaves through its finite
  // observation: its tables are keyed by the observation, not by a mask-time
  // tokenizer of the composed lexer.
  const bool observed = c.composition.static_dynamic_overlay && c.composition.static_dynamic_overlay->recursive_static_observation;
  if (c.runtime_backend == ConstraintRuntimeBackend::Static && !observed &&
      (c.tokenizer->has_virtual_runtime() || residual_mask)) {
    const bool warm_matches = warm_vocab_matches(c, warm, vocab);
    std::optional<vocab::Vocab> own;
    if (!warm_matches) own.emplace(own_vocab(c, {}));
    const vocab::Vocab& body_vocab = warm_matches ? *warm : *own;
    std::optional<std::string> message =
        residual_mask ? restore_static_residual_projection(c, body_vocab, std::move(*residual_mask))
                      : restore_static_repeat_projection(c, body_vocab);
    if (message) return fail(std::move(*message));
  }
  if (c.runtime_backend == ConstraintRuntimeBackend::Static) {
    DecodedCore& core = **leaves.core;
    StaticParts parts{std::move(core.tables),
                      std::move(core.weight_ids),
                      std::move(leaves.weights),
                      std::move(core.internal_tsid_to_states),
                      std::move(**leaves.dwa),
                      std::move(**leaves.token_mask_cache),
                      std::move(runtime.dense_mask_token_set_ids),
                      std::move(runtime.dense_mask_rows)};
    if (const ByteView dwa = s[save::kDwa]; dwa.size() >= 4 && std::memcmp(dwa.data(), "DWP6", 4) == 0) {
      parts.dwa_source = static_mask::StaticMaskTables::PackedDwaSource{backing, dwa};
    }
    auto installed = install_static_tables(c, std::move(parts));
    if (!installed) return fail(std::move(installed.error()));
    dense_masks_loaded = *installed;
  } else if (!(*leaves.core)->weight_ids.empty()) {
    return fail("dynamic constraint artifact carries non-DWA weights");
  } else if (**leaves.token_mask_cache || !runtime.dense_mask_token_set_ids.empty()) {
    return fail("dynamic constraint artifact carries static mask caches");
  }
  // A finite observation is proved against the TSID groups, which come
  // with the static tables.
  if (observed) {
    Expected<void, std::string> valid = c.composition.static_dynamic_overlay->recursive_static_observation->validate(c);
    if (!valid) return fail(std::move(valid.error()));
  }
  if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    // The template proofs below are installed on this vocabulary.
    if (std::optional<std::string> message = install_dynamic_mask_vocab(c, runtime, warm, vocab, lines)) {
      return fail(std::move(*message));
    }
    // The residual runtimes' mask-time tokenizer, which the rebuild would
    // otherwise build again.
    if (residual_mask && residual_runtimes_keep_coordinates(*c.tokenizer)) {
      if (std::optional<std::string> message =
              std::move(*residual_mask).restore_projections(*c.tokenizer, c.dynamic_tables.dynamic_mask_vocab)) {
        return fail(std::move(*message));
      }
    }
  }
  if (runtime.proofs) {
    if (c.template_parser == nullptr) return fail("template dynamic proofs without a template parser");
    if (std::optional<Error> error = dynamic_transfer::TemplateDynamicProofs::restore(std::move(*runtime.proofs), c)) {
      return Unexpected(std::move(*error));
    }
  }
  return dense_masks_loaded;
}

// The run-time caches over the installed tables, unless a profile asks for
// the decode alone; then every state's first step, so that controls that
// never close are the load's refusal.
std::optional<Error> rebuild_loaded_runtime(Constraint& c, bool dense_masks_loaded, bool skip_rebuild) {
  if (skip_rebuild) {
    // Left without run-time caches, for profiling the decode alone; an
    // unbuilt mask vocabulary is what tells a state start so.
    if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) c.dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab();
    return std::nullopt;
  }
  if (c.runtime_backend == ConstraintRuntimeBackend::Static) {
    // The static rebuild keeps the installed tables and fast template forms.
    std::optional<std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>>> fast;
    if (c.template_parser) fast = c.fast_template_dfas_by_terminal;
    c.rebuild_runtime_caches_impl(dense_masks_loaded, std::move(fast));
  } else {
    c.rebuild_dynamic_runtime_caches();
  }
  // Every state starts by closing its parser's controls. Stored controls
  // that never close (one pushing its own trigger) are refused here, where
  // the limit is the load's error, not a failure of each state's start.
  try {
    (void)initial_state_map(c);
  } catch (CompilationResourceLimit& limit) {
    return Error::serialization("resource limit exceeded: " + limit.take_message());
  }
  return std::nullopt;
}

std::optional<Error> certify_prepared_completion(Constraint& c, SharedBytes prepared_wire, diag::Sink lines) {
  const Clock::time_point certify_start = Clock::now();
  auto prepared =
      compiler::boundary_precomputed_completion::PreparedCompletion::load(c.tokenizer, std::move(prepared_wire));
  if (!prepared) return Error::serialization(std::move(prepared.error()));
  c.boundary_completion_index = std::move(*prepared);
  lines.line("[quenlor/profile][component_completion_load] certified=true ms=%.3f", ms_since(certify_start));
  return std::nullopt;
}

Result<Constraint> load_impl(const std::shared_ptr<const std::vector<std::uint8_t>>& body, const vocab::Vocab* vocab,
                             BodyNesting nesting, const SerializationSettings& settings) {
  const diag::Sink lines = diag::Sink::when(settings.profile);
  const Clock::time_point total_start = Clock::now();
  const ByteView bytes(*body);
  auto version = read_body_header(bytes, vocab != nullptr);
  if (!version) return Unexpected(std::move(version.error()));
  // Versions 30 and 37 carry their own vocabulary; the caller's only serves
  // as a warm source for the mask vocabulary when its token bytes are these
  // (a component's caller is its composition's).
  const vocab::Vocab* warm = vocab != nullptr ? vocab : nesting.warm;
  if (vocab != nullptr) nesting.warm = vocab;
  if (*version == 30 || *version == 37) vocab = nullptr;
  auto sections = v30_sections(bytes.subspan(18));
  if (!sections) return fail(std::move(sections.error()));
  const Sections& s = *sections;
  const BackingRef backing = artifact_bytes::ArtifactBacking::borrowed(bytes, body);

  const Clock::time_point decode_start = Clock::now();
  Leaves leaves = decode_leaves(*version, s, backing, vocab, settings);
  if (std::optional<std::string> message = first_failure(leaves)) return fail(std::move(*message));
  const ByteView composition = s[save::kCompositionMetadata];
  if (Expected<void, std::string> valid = save::validate_composition_metadata_wire(composition); !valid) {
    return fail(std::move(valid.error()));
  }

  std::optional<std::size_t> digest_at;
  if (const std::optional<std::size_t> at = (*leaves.core)->body_digest_at) {
    digest_at = static_cast<std::size_t>(s[save::kCore].data() - bytes.data()) + *at;
  }
  Constraint c = std::move((*leaves.core)->skeleton);
  SharedBytes prepared_wire = install_deferred_composition_metadata(c, body, backing, composition);
  if (auto message = install_token_bytes(c, vocab, backing, s[save::kTokenBytes])) return fail(std::move(*message));
  if (auto message = install_lexer_and_table(c, leaves, backing)) return fail(std::move(*message));
  // Counted before the buffer masks come in: the check compares the two.
  const std::size_t internal_tokens = internal_token_count(c);
  if (auto& masks = **leaves.buf_masks) {
    c.static_tables.internal_token_buf_masks = std::move(masks->rows);
    c.static_tables.internal_token_buf_offsets = std::move(masks->offsets);
    c.static_tables.backed_internal_token_buf_flat = std::move(masks->flat);
  }
  if (std::optional<Error> error = install_parser(c, leaves, nesting)) return Unexpected(std::move(*error));
  if (std::optional<std::string> message = check_installed(c, internal_tokens)) return fail(std::move(*message));
  Result<bool> dense_masks_loaded = install_mask_tables(c, leaves, s, backing, warm, vocab, lines);
  if (!dense_masks_loaded) return Unexpected(std::move(dense_masks_loaded.error()));

  std::vector<std::uint32_t> empty_ids;
  for_each_token_bytes(c, [&](std::uint32_t id, std::string_view b) {
    if (b.empty()) empty_ids.push_back(id);
  });
  c.empty_byte_token_ids = Table<std::uint32_t>(std::move(empty_ids));
  if (vocab != nullptr) c.composition.late_bind_vocab.get_or_init([&] { return *vocab; });
  const double deserialize_ms = lines.on() ? ms_since(decode_start) : 0;

  // A body saved before its open slots' placeholder tokens left the token
  // domain keeps them out now; its bytes then no longer describe it.
  const bool sanitized = sanitize_late_grammar_placeholder_token_domain(c);
  const Clock::time_point rebuild_start = Clock::now();
  if (std::optional<Error> error = rebuild_loaded_runtime(c, *dense_masks_loaded, settings.skip_runtime_rebuild)) return Unexpected(std::move(*error));
  if (lines.on()) {
    lines.line(
        "[quenlor/profile][constraint_load] bytes=%zu decompress_ms=0.000 deserialize_ms=%.3f rebuild_ms=%.3f "
        "total_ms=%.3f",
        bytes.size(), deserialize_ms, ms_since(rebuild_start), ms_since(total_start));
  }
  if (!sanitized) c.saved.serialized_artifact_cache = body;
  if (prepared_wire) {
    if (std::optional<Error> error = certify_prepared_completion(c, std::move(prepared_wire), diag::Sink::when(settings.profile_completion_load))) {
      return Unexpected(std::move(*error));
    }
  }
  // Last, so that damage a reader, the install or a certificate can name
  // keeps its own message; what passes them all is refused here before any
  // mask is read.
  if (digest_at) {
    const auto digest = save::body_digest(bytes, *digest_at);
    if (std::memcmp(digest.data(), bytes.data() + *digest_at, digest.size()) != 0) {
      return fail("constraint artifact body does not match its digest (the bytes are damaged)");
    }
  }
  return c;
}

// The run-time rebuild meets the compile's resource limits (a hostile body
// can name sizes a compile would refuse, or an expression that a rebuilt
// lexer cannot hold): they are the load's refusal, as its own limits are.
Result<Constraint> refused_as_load(Result<Constraint> loaded) {
  if (!loaded && loaded.error().kind() == ErrorKind::Compilation) return fail(loaded.error().message());
  return loaded;
}

}  // namespace

Result<Constraint> load_body_with_vocab_policy(std::vector<std::uint8_t> body, const vocab::Vocab* vocab) {
  // The run-time rebuild meets the compile's resource limits (a hostile
  // body can name ids a compile would refuse): they come back as load
  // refusals. The sections' readers fork on the compile pool, as wide as
  // QUENLOR_COMPILE_THREADS asks, never on the machine-wide arena.
  const SerializationSettings settings = SerializationSettings::read();
  // The stage name sits outside the invariant catch, whose own memory check
  // comes first, so that an exhausted reserve met there is named too.
  return memory::naming_allocation_stage("the load", [&] {
    return refused_as_load(catch_internal_invariant([&] {
      return compile_context::run_with_compile_thread_pool([&] {
        return load_impl(std::make_shared<const std::vector<std::uint8_t>>(std::move(body)), vocab, BodyNesting{}, settings);
      });
    }));
  });
}

Result<Constraint> load_component_body(std::vector<std::uint8_t> body, BodyNesting nesting) {
  // Each level is a whole load on the stack of the one above.
  const SerializationSettings settings = SerializationSettings::read();
  const std::uint64_t max_depth = settings.composed_load_max_depth;
  if (nesting.depth > max_depth) {
    return fail("resource limit exceeded: composed constraint components nest deeper than " +
                std::to_string(max_depth) + " levels (raise QUENLOR_COMPOSED_LOAD_MAX_DEPTH)");
  }
  // A part saved against its composition's external vocabulary is an
  // external body: it is given the caller's, which its load checks.
  const std::uint16_t version = body.size() >= 10 ? artifact_bytes::load_le<std::uint16_t>(body.data() + 8) : 0;
  const bool external = version == 38 || version == 39;
  const vocab::Vocab* vocab = external ? nesting.warm : nullptr;
  return refused_as_load(catch_internal_invariant([&] {
    return compile_context::run_with_compile_thread_pool([&] {
      return load_impl(std::make_shared<const std::vector<std::uint8_t>>(std::move(body)), vocab, nesting, settings);
    });
  }));
}

Result<Constraint> load_with_vocab_policy(std::vector<std::uint8_t> bytes, const vocab::Vocab* vocab) {
  auto policy = read_root_policy(bytes);
  if (!policy) return Unexpected(std::move(policy.error()));
  // Masks and the end-token tables are dense over ids: an id no compile
  // takes would size them by itself.
  if (std::optional<std::string> over =
          grammar::request_token_ids_over_limit({}, policy->root_exact_only_ids, policy->end_tokens)) {
    return fail("resource limit exceeded: " + *over);
  }
  if (policy->form != RootForm::Bare) bytes.erase(bytes.begin(), bytes.begin() + policy->body_offset);
  auto loaded = load_body_with_vocab_policy(std::move(bytes), vocab);
  if (!loaded) return loaded;
  Constraint& c = *loaded;
  if (policy->form == RootForm::Bare) {
    if (!c.composition.late_grammar_slots.empty()) {
      return fail("constraint artifact has unresolved slots; load it as an UnlinkedConstraint instead");
    }
    return loaded;
  }
  if (!c.composition.late_grammar_slots.empty()) return fail("root artifact has unresolved slots");
  const std::vector<std::uint32_t>& roots = policy->root_exact_only_ids;
  for (const std::uint32_t id : roots) {
    if (lookup_token_bytes(c, id).has_value()) return fail("root exact-only token domain overlaps byte vocabulary");
  }
  if (!roots.empty()) {
    if (std::optional<std::string> message = bind_vocab_exact(c, own_vocab(c, roots))) return fail(std::move(*message));
  }
  auto ended = Constraint::with_end_tokens(std::move(c), std::move(policy->end_tokens));
  if (!ended) return fail(ended.error().display());
  return ended;
}

Result<Constraint> load_with_vocab(std::vector<std::uint8_t> bytes, const vocab::Vocab& vocab) {
  auto loaded = load_with_vocab_policy(std::move(bytes), &vocab);
  if (!loaded) return loaded;
  if (std::optional<std::string> message = bind_vocab_exact(*loaded, vocab)) return fail(std::move(*message));
  return loaded;
}

}  // namespace quenlor::runtime::load
