// Rebuilding a loaded tokenizer's virtual runtimes.
//
// A stored tokenizer keeps its physical tables, among them one placeholder
// state per runtime (its root: reached from state 0 by an epsilon edge, no
// byte edge, no finalizer); the runtimes themselves live only in memory.
// Loading hands back the terminal expressions and, when the save wrote it,
// the list of (kind, terminal, root) records. The metadata-driven restore
// first proves the list consistent with the physical tables and with what
// the expressions require (a terminal with a large bounded repeat must have
// a runtime, a bounded-code terminal may have a residual one), then rebuilds
// the one family the list names with the same indices, terminals and roots,
// checking each rebuilt root against the stored future sets. Without a list,
// the scanning restore finds unit-repeat and repeat-intersection runtimes
// from the expressions and the proxy states alone.
//
// Lazily created states are never stored: every rebuilt family gets a fresh
// allocator starting at the physical state count P (which counts the roots)
// and an owner table over the roots. Nothing is installed until every record
// of the family has passed; a failure leaves no runtime installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/virtual/master_slice_artifact.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_artifacts.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"

namespace quenlor::lexer {
namespace restore_io {

using Clock = std::chrono::steady_clock;

bool fits_31_bits(std::uint64_t p) { return p < VIRTUAL_STATE_ID_LIMIT; }

bool residual_only(std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  return std::all_of(metadata.begin(), metadata.end(),
                     [](const auto& record) { return record.kind == VirtualTokenizerRuntimeKind::Residual; });
}

// What the rebuilt runtimes of one family share: the owner table over the
// records' roots (in record order) and a fresh allocator from P.
struct SharedSpace {
  std::shared_ptr<VirtualRuntimeStateOwners> owners;
  std::shared_ptr<VirtualStateAllocator> allocator;
};

// The family's space; `no_namespace` when P needs bit 31, `refused` when
// the owner table refuses the roots.
Expected<SharedSpace, std::string> shared_space(std::uint32_t p,
                                                std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                                const char* no_namespace, const char* refused) {
  if (!fits_31_bits(p)) return Unexpected(std::string(no_namespace));
  std::vector<std::uint32_t> roots;
  for (const VirtualTokenizerRuntimeMetadata& record : metadata) roots.push_back(record.root_state);
  auto owners = VirtualRuntimeStateOwners::create(p, roots);
  if (owners == nullptr) return Unexpected(std::string(refused));
  return SharedSpace{std::move(owners), VirtualStateAllocator::for_installation(p)};
}

// The sorted epsilon closure of state 0, where every proxy root lies.
StateList start_closure(const Tokenizer& tokenizer) {
  const std::uint32_t zero = 0;
  return tokenizer.epsilon_closure_states(std::span<const std::uint32_t>(&zero, 1));
}

// The records' terminals when each lies below `terminal_limit`, no two
// records share a terminal or a root, and every root is a proxy root other
// than state 0 (`is_root`); none otherwise.
template <typename IsRoot>
std::optional<std::set<std::uint32_t>> owned_terminals(std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                                       std::size_t terminal_limit, IsRoot&& is_root) {
  std::set<std::uint32_t> terminals;
  std::set<std::uint32_t> roots;
  for (const VirtualTokenizerRuntimeMetadata& record : metadata) {
    if (record.terminal >= terminal_limit || !terminals.insert(record.terminal).second ||
        !roots.insert(record.root_state).second || record.root_state == 0 || !is_root(record.root_state)) {
      return std::nullopt;
    }
  }
  return terminals;
}

// The refusal of terminal t whose stored byte support is not `bytes`;
// `road` opens the message.
std::optional<std::string> support_refusal(std::string_view road, std::uint32_t t,
                                           const std::optional<base::U8Set>& support, const base::U8Set& bytes) {
  if (support && *support == bytes) return std::nullopt;
  return std::string(road) + " terminal " + std::to_string(t) + " has inconsistent byte support";
}

// Runs `build` (which answers a refusal or none). The expression it
// compiles is outside input here: a limit that compile meets is a reason the
// artifact cannot be loaded.
template <typename Build>
std::optional<std::string> limit_refusal(Build&& build) {
  try {
    return build();
  } catch (CompilationResourceLimit& limit) {
    return "resource limit exceeded: " + limit.take_message();
  }
}

}  // namespace restore_io


void Tokenizer::release_virtual_runtimes(bool with_exprs) {
  if (with_exprs) {
    exprs_ = nullptr;
    deferred_exprs_ = nullptr;
  }
  virtual_unit_repeat_ = nullptr;
  virtual_repeat_intersections_.clear();
  virtual_residuals_.clear();
  invalidate_derived_caches();
}

std::optional<std::string> Tokenizer::restore_terminal_exprs_arc_only(std::shared_ptr<const std::vector<Expr>> exprs) {
  if (exprs != nullptr && exprs->size() != num_terminals_) {
    return "serialized tokenizer has " + std::to_string(exprs->size()) + " terminal expressions for " +
           std::to_string(num_terminals_) + " terminals";
  }
  exprs_ = std::move(exprs);
  deferred_exprs_ = nullptr;
  return std::nullopt;
}

bool Tokenizer::terminal_exprs_may_restore_runtimes() const {
  if (num_states() == 1 && num_terminals_ == 1) return true;
  const StateList closure = restore_io::start_closure(*this);
  return std::any_of(closure.begin(), closure.end(), [&](std::uint32_t s) {
    return s != 0 && is_physical_proxy_root(s, closure) && state_futures(s).count_ones() == 1;
  });
}

void Tokenizer::defer_terminal_exprs(std::shared_ptr<const DeferredTerminalExprs> deferred) {
  exprs_ = nullptr;
  deferred_exprs_ = std::move(deferred);
}

bool Tokenizer::is_physical_proxy_root(std::uint32_t state, std::span<const std::uint32_t> start_closure) const {
  if (state >= num_states() || state_has_epsilon_transitions(state)) return false;
  if (!std::binary_search(start_closure.begin(), start_closure.end(), state)) return false;
  return !transitions_from(state).next().has_value() && state_finalizers(state).is_empty();
}

std::optional<std::string> Tokenizer::restore_terminal_exprs_with_virtual_runtime_metadata(
    std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  return restore_terminal_exprs_with_virtual_runtime_metadata_impl(std::move(exprs), metadata, false);
}

std::optional<std::string>
Tokenizer::restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
    std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  return restore_terminal_exprs_with_virtual_runtime_metadata_impl(std::move(exprs), metadata, true);
}

std::optional<std::string> Tokenizer::restore_terminal_exprs_with_precompiled_static_residual_oracles(
    std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const VirtualResidualMaskProjectionArtifact> static_oracles) {
  return restore_terminal_exprs_with_virtual_runtime_metadata_impl(std::move(exprs), metadata, true, static_oracles);
}

std::optional<std::string>
Tokenizer::restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
    std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    const ResidualRuntimeOracles& runtime_oracles, bool preserve_residual_coordinates) {
  return restore_terminal_exprs_with_virtual_runtime_metadata_impl(std::move(exprs), metadata,
                                                                   preserve_residual_coordinates, std::nullopt,
                                                                   &runtime_oracles);
}

// Where the residual rebuild finds stored oracle bytes: the static
// projection artifacts (coordinates preserved) or a dynamic constraint's
// runtime oracles, each by terminal.
struct Tokenizer::StoredResidualOracles {
  std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> static_list;
  const ResidualRuntimeOracles* runtime_list = nullptr;
  bool rebuild_check = false;
  // QUENLOR_PROFILE_DYNAMIC_LOAD, as the restore read it.
  bool profile = false;

  bool lists(std::uint32_t terminal) const {
    if (static_list) {
      return std::any_of(static_list->begin(), static_list->end(), [&](const auto& a) { return a.terminal == terminal; });
    }
    return runtime_bytes(terminal) != nullptr;
  }
  const std::vector<std::uint8_t>* runtime_bytes(std::uint32_t terminal) const {
    if (runtime_list == nullptr) return nullptr;
    for (const auto& [t, bytes] : *runtime_list) {
      if (t == terminal) return &bytes;
    }
    return nullptr;
  }
};

std::optional<std::string> Tokenizer::restore_terminal_exprs_with_virtual_runtime_metadata_impl(
    std::shared_ptr<const std::vector<Expr>> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    bool preserve_residual_coordinates, std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> static_oracles,
    const ResidualRuntimeOracles* runtime_oracles) {
  const ResidualSettings settings = ResidualSettings::read();
  const bool profile = settings.profile_dynamic_load;
  const restore_io::Clock::time_point started = restore_io::Clock::now();
  const StoredResidualOracles stored{static_oracles, runtime_oracles, settings.disable_stored_residual_oracles,
                                     profile};
  if (auto error = restore_terminal_exprs_arc_only(std::move(exprs))) return error;
  release_virtual_runtimes();
  if (exprs_ == nullptr) {
    if (metadata.empty()) return std::nullopt;
    return "serialized virtual runtime metadata has no terminal expressions";
  }
  const std::vector<Expr>& expressions = *exprs_;
  std::set<std::uint32_t> metadata_terminals;
  for (const VirtualTokenizerRuntimeMetadata& record : metadata) metadata_terminals.insert(record.terminal);
  const std::uint32_t p = num_states();

  // Which terminals must have a runtime (giants) and which may have a
  // residual one (a bounded-code oracle exists); the oracles of metadata
  // terminals are kept for the residual rebuild. A terminal some stored list
  // names is certified by it (its stored oracle is checked against the
  // expression when its runtime is built), so no oracle is built for it
  // here; another needs one only where it could be required or owned.
  const bool any_list = stored.static_list || stored.runtime_list != nullptr;
  const restore_io::Clock::time_point state_scan_started = restore_io::Clock::now();
  base::BitSet finalized(num_terminals_);
  base::BitSet live(num_terminals_);
  if (any_list) {
    for (std::uint32_t s = 0; s < p; ++s) {
      finalized.union_with(state_finalizers(s));
      live.union_with(state_futures(s));
    }
  }
  const double state_scan_ms = ms_between(state_scan_started, restore_io::Clock::now());
  const restore_io::Clock::time_point scan_started = restore_io::Clock::now();
  std::set<std::uint32_t> required;
  std::set<std::uint32_t> certified;
  std::map<std::uint32_t, BoundedCodeIntersectionOracle> oracles;
  for (std::uint32_t t = 0; t < expressions.size(); ++t) {
    if (expression_contains_large_bounded_repeat(expressions[t])) {
      required.insert(t);
      continue;
    }
    const bool owned = metadata_terminals.contains(t);
    if (any_list && stored.lists(t)) {
      certified.insert(t);
      if (!finalized.contains(t) && live.contains(t)) required.insert(t);
      continue;
    }
    // Without a list the static road certifies nothing else.
    if (stored.static_list) continue;
    if (any_list && !owned && (finalized.contains(t) || !live.contains(t))) continue;
    std::optional<BoundedCodeIntersectionOracle> oracle =
        BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expressions[t], false);
    if (!oracle) continue;
    certified.insert(t);
    if (owned) oracles.insert_or_assign(t, std::move(*oracle));
    bool finalizes = false;
    bool has_future = false;
    for (std::uint32_t s = 0; s < p && !(finalizes && has_future); ++s) {
      finalizes = finalizes || state_finalizers(s).contains(t);
      has_future = has_future || state_futures(s).contains(t);
    }
    if (!finalizes && has_future) required.insert(t);
  }
  const double expr_scan_ms = ms_between(scan_started, restore_io::Clock::now());

  if (metadata_terminals.size() != metadata.size()) {
    return "serialized virtual runtime metadata contains duplicate terminal owners";
  }
  std::set<std::uint32_t> missing;
  for (const std::uint32_t t : required) {
    if (!metadata_terminals.contains(t)) missing.insert(t);
  }
  if (!missing.empty()) {
    return "serialized virtual runtime terminal ownership mismatch: missing required " +
           debug_number_list(missing, "{", "}") + ", found " + debug_number_list(metadata_terminals, "{", "}");
  }
  if (metadata.empty()) return std::nullopt;
  for (const VirtualTokenizerRuntimeMetadata& record : metadata) {
    const bool residual_certified =
        certified.contains(record.terminal) && record.kind == VirtualTokenizerRuntimeKind::Residual;
    if (!required.contains(record.terminal) && !residual_certified) {
      return "serialized virtual runtime terminal ownership mismatch: terminal " + std::to_string(record.terminal) +
             " is not a required giant component or a certified bounded-code residual";
    }
  }

  const restore_io::Clock::time_point roots_started = restore_io::Clock::now();
  const StateList closure = restore_io::start_closure(*this);
  const bool single_unit = p == 1 && num_terminals_ == 1 && metadata.size() == 1 &&
                           metadata[0].kind == VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat &&
                           metadata[0].terminal == 0;
  std::set<std::uint32_t> roots;
  for (const VirtualTokenizerRuntimeMetadata& record : metadata) {
    if (record.terminal >= num_terminals_ || !roots.insert(record.root_state).second) {
      return std::string("serialized virtual runtime metadata has invalid terminal/root ownership");
    }
    const bool root_ok = single_unit ? record.root_state == 0 && is_physical_proxy_root(0, closure)
                                     : record.root_state != 0 && is_physical_proxy_root(record.root_state, closure);
    if (!root_ok) {
      return "serialized virtual runtime has invalid physical proxy root " + std::to_string(record.root_state);
    }
  }
  if (profile) {
    const restore_io::Clock::time_point now = restore_io::Clock::now();
    std::fprintf(stderr,
                 "[quenlor/profile][virtual_runtime_restore_preamble] state_scan_ms=%.3f expr_scan_ms=%.3f "
                 "root_validation_ms=%.3f elapsed_ms=%.3f\n",
                 state_scan_ms, expr_scan_ms, ms_between(roots_started, now),
                 ms_between(started, now));
  }

  const auto has_kind = [&](VirtualTokenizerRuntimeKind kind) {
    return std::any_of(metadata.begin(), metadata.end(), [&](const auto& record) { return record.kind == kind; });
  };
  if (has_kind(VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat)) return rebuild_unit_repeat_runtime(metadata);
  if (has_kind(VirtualTokenizerRuntimeKind::Residual)) {
    return rebuild_residual_runtimes(metadata, preserve_residual_coordinates, oracles, stored);
  }
  return rebuild_repeat_intersection_runtimes(metadata);
}

// The root check, then the reset-state check: the root's futures are
// exactly {t} when it has a future (else empty), and state 0 can still
// reach t.
std::optional<std::string> Tokenizer::futures_refusal(std::string_view road, std::uint32_t terminal,
                                                      std::uint32_t root, bool root_has_future) const {
  base::BitSet expected(num_terminals_);
  if (root_has_future) expected.set(terminal);
  if (state_futures(root) != expected) {
    return std::string(road) + " root " + std::to_string(root) + " has inconsistent future metadata";
  }
  if (root_has_future && !state_futures(0).contains(terminal)) {
    return std::string(road) + " terminal " + std::to_string(terminal) + " is missing from reset-state futures";
  }
  return std::nullopt;
}

std::optional<std::string> Tokenizer::rebuild_unit_repeat_runtime(
    std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  if (metadata.size() != 1) {
    return std::string("serialized arithmetic unit runtime cannot coexist with other virtual runtimes");
  }
  const auto [kind, t, r] = metadata[0];
  if (t >= exprs_->size()) return std::string("serialized virtual unit terminal is out of range");
  const std::optional<UnitRepeatDescriptor> unit = virtual_unit_repeat_descriptor((*exprs_)[t]);
  if (!unit) return std::string("serialized virtual unit runtime descriptor no longer matches terminal expression");
  const std::optional<base::U8Set> support = terminal_byte_support(t);
  if (!support || *support != unit->body) {
    return std::string("serialized virtual unit runtime byte support does not match terminal metadata");
  }
  const std::uint64_t p = num_states();
  if (p < 1 || p > 2147483647 || unit->max > std::numeric_limits<std::uint32_t>::max() ||
      p + unit->max > VIRTUAL_STATE_ID_LIMIT) {
    return std::string("serialized virtual unit runtime exceeds tokenizer state-id space");
  }
  if (futures_refusal("serialized virtual unit", t, r, true)) {
    return std::string("serialized virtual unit runtime has inconsistent future metadata");
  }
  auto runtime = VirtualZeroMinUnitRepeatRuntime::create(unit->body, unit->min, unit->max, t, num_terminals_,
                                                         static_cast<std::uint32_t>(p), r);
  if (runtime == nullptr) return std::string("serialized virtual unit runtime metadata is invalid");
  virtual_unit_repeat_ = std::move(runtime);
  invalidate_derived_caches();
  return std::nullopt;
}

std::optional<std::string> Tokenizer::rebuild_repeat_intersection_runtimes(
    std::span<const VirtualTokenizerRuntimeMetadata> metadata) {
  const std::uint32_t p = num_states();
  auto space = restore_io::shared_space(
      p, metadata, "serialized virtual runtime has no state-id namespace",
      "serialized virtual product runtime has invalid state ownership metadata");
  if (!space) return std::move(space).error();
  const auto& [owners, allocator] = *space;
  std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const auto [kind, t, r] = metadata[i];
    if (kind != VirtualTokenizerRuntimeKind::BinaryRepeatIntersection) {
      return std::string("serialized virtual runtime has unknown mixed runtime kind");
    }
    if (t >= exprs_->size()) return std::string("serialized virtual product terminal is out of range");
    auto descriptor = virtual_binary_bounded_repeat_intersection_descriptor((*exprs_)[t]);
    if (!descriptor) descriptor = virtual_large_bounded_repeat_descriptor((*exprs_)[t]);
    if (!descriptor) return std::string("serialized virtual product descriptor no longer matches terminal expression");
    if (auto bad = restore_io::support_refusal("serialized virtual product", t, terminal_byte_support(t),
                                               descriptor->byte_support)) {
      return bad;
    }
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::string("serialized virtual product runtime count exceeds u32");
    }
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::create(*descriptor, static_cast<std::uint32_t>(i), t,
                                                                  num_terminals_, p, r, allocator, owners);
    if (runtime == nullptr) return std::string("serialized virtual product runtime metadata is invalid");
    const bool has_future = runtime->residual_has_future(ProductResidual{});
    if (auto bad = futures_refusal("serialized virtual product", t, r, has_future)) return bad;
    runtimes.push_back(std::move(runtime));
  }
  virtual_repeat_intersections_ = std::move(runtimes);
  invalidate_derived_caches();
  return std::nullopt;
}

std::optional<std::string> Tokenizer::rebuild_residual_runtimes(
    std::span<const VirtualTokenizerRuntimeMetadata> metadata, bool preserve_residual_coordinates,
    std::map<std::uint32_t, BoundedCodeIntersectionOracle>& oracles, const StoredResidualOracles& stored) {
  if (!restore_io::residual_only(metadata)) {
    return std::string("serialized residual runtime cannot coexist with another virtual runtime family");
  }
  const std::uint32_t p = num_states();
  auto space = restore_io::shared_space(
      p, metadata, "serialized residual runtime has no virtual state-id namespace",
      "serialized residual runtime has invalid state ownership metadata");
  if (!space) return std::move(space).error();
  const auto& [owners, allocator] = *space;
  std::vector<std::shared_ptr<const VirtualResidualRuntime>> runtimes;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const bool profile = stored.profile;
    const restore_io::Clock::time_point started = restore_io::Clock::now();
    const auto [kind, t, r] = metadata[i];
    if (t >= exprs_->size()) return std::string("serialized residual terminal is out of range");
    const Expr& expr = (*exprs_)[t];
    if (auto bad = restore_io::support_refusal("serialized residual", t, terminal_byte_support(t), expr_u8set(expr))) {
      return bad;
    }
    const restore_io::Clock::time_point constructed = restore_io::Clock::now();
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::string("serialized residual runtime count exceeds u32");
    }
    ResidualRuntimeOptions options;
    std::shared_ptr<const VirtualResidualRuntime> runtime;
    const auto index = static_cast<std::uint32_t>(i);
    if (preserve_residual_coordinates && stored.static_list) {
      const auto artifact = std::find_if(stored.static_list->begin(), stored.static_list->end(),
                                         [&](const auto& a) { return a.terminal == t; });
      if (artifact == stored.static_list->end()) {
        return "missing precompiled residual oracle for terminal " + std::to_string(t);
      }
      runtime = VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
          expr, artifact->oracle_bytes, index, t, num_terminals_, p, r, allocator, owners, stored.rebuild_check);
    } else if (preserve_residual_coordinates) {
      options.preserve_oracle_coordinate = true;
      runtime = VirtualResidualRuntime::create(expr, index, t, num_terminals_, p, r, allocator, owners,
                                               std::move(options));
    } else if (const std::vector<std::uint8_t>* bytes = stored.runtime_bytes(t)) {
      // The compile ran these runtimes on direct coordinates; the stored
      // oracle keeps them there.
      options.allow_direct_coordinates = true;
      runtime = VirtualResidualRuntime::from_oracle_bytes(expr, *bytes, index, t, num_terminals_, p, r, allocator,
                                                          owners, std::move(options), stored.rebuild_check);
    } else {
      options.allow_direct_coordinates = true;
      if (auto found = oracles.find(t); found != oracles.end()) {
        options.oracle = std::move(found->second);
        oracles.erase(found);
      }
      runtime = VirtualResidualRuntime::create(expr, index, t, num_terminals_, p, r, allocator, owners,
                                               std::move(options));
    }
    if (runtime == nullptr) return std::string("serialized residual runtime metadata is invalid");
    if (profile) {
      const restore_io::Clock::time_point now = restore_io::Clock::now();
      std::fprintf(stderr,
                   "[quenlor/profile][virtual_residual_restore] terminal=%u support_ms=%.3f construct_ms=%.3f "
                   "total_ms=%.3f\n",
                   t, ms_between(started, constructed), ms_between(constructed, now),
                   ms_between(started, now));
    }
    if (auto bad = futures_refusal("serialized residual", t, r, runtime->root_has_future())) return bad;
    runtimes.push_back(std::move(runtime));
  }
  virtual_residuals_ = std::move(runtimes);
  invalidate_derived_caches();
  return std::nullopt;
}

std::optional<std::string> Tokenizer::restore_compiled_static_residual_runtimes(
    std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    std::span<const VirtualResidualMaskProjectionArtifact> artifacts) {
  const bool rebuild_check = ResidualSettings::read().disable_stored_residual_oracles;
  if (metadata.empty() || metadata.size() != artifacts.size()) {
    return std::string("compiled static residual runtime/projection count mismatch");
  }
  if (!restore_io::residual_only(metadata)) {
    return std::string("compiled static residual fast path requires residual-only virtual runtimes");
  }
  release_virtual_runtimes(true);

  const std::uint32_t p = num_states();
  const StateList closure = restore_io::start_closure(*this);
  const auto terminals = restore_io::owned_terminals(
      metadata, num_terminals_, [&](std::uint32_t root) { return is_physical_proxy_root(root, closure); });
  if (!terminals) return std::string("compiled static residual runtime has invalid terminal/root ownership");
  std::set<std::uint32_t> artifact_terminals;
  for (const VirtualResidualMaskProjectionArtifact& artifact : artifacts) artifact_terminals.insert(artifact.terminal);
  if (artifact_terminals != *terminals) {
    return std::string("compiled static residual projection terminal ownership mismatch");
  }
  auto space = restore_io::shared_space(p, metadata, "compiled static residual runtime has no virtual state namespace",
                                          "compiled static residual runtime has invalid state ownership");
  if (!space) return std::move(space).error();
  const auto& [owners, allocator] = *space;
  std::vector<std::shared_ptr<const VirtualResidualRuntime>> runtimes;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const auto [kind, t, r] = metadata[i];
    const auto artifact = std::find_if(artifacts.begin(), artifacts.end(),
                                       [&](const VirtualResidualMaskProjectionArtifact& a) { return a.terminal == t; });
    if (artifact == artifacts.end()) return "missing compiled residual program for terminal " + std::to_string(t);
    if (artifact->expr_bytes.empty()) {
      return "compiled residual program for terminal " + std::to_string(t) + " has no expression";
    }
    base::RecordReader in(artifact->expr_bytes);
    Expected<Expr, std::string> expr = read_expr_record(in);
    if (!expr) return "invalid compiled residual expression: " + expr.error();
    if (auto bad = restore_io::support_refusal("compiled residual", t, terminal_byte_support(t), expr_u8set(*expr))) {
      return bad;
    }
    if (i > std::numeric_limits<std::uint32_t>::max()) return std::string("compiled residual runtime count exceeds u32");
    std::shared_ptr<const VirtualResidualRuntime> runtime;
    if (auto bad = restore_io::limit_refusal([&]() -> std::optional<std::string> {
          runtime = VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
              *expr, artifact->oracle_bytes, static_cast<std::uint32_t>(i), t, num_terminals_, p, r, allocator,
              owners, rebuild_check);
          return std::nullopt;
        })) {
      return bad;
    }
    if (runtime == nullptr) return std::string("compiled static residual runtime program is invalid");
    if (auto bad = futures_refusal("compiled residual", t, r, runtime->root_has_future())) return bad;
    runtimes.push_back(std::move(runtime));
  }
  virtual_residuals_ = std::move(runtimes);
  invalidate_derived_caches();
  return std::nullopt;
}

std::optional<std::string> Tokenizer::restore_compiled_dynamic_residual_runtimes(
    std::span<const Expr> exprs, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
    const ResidualRuntimeOracles& runtime_oracles, std::vector<VirtualResidualMasterSliceArtifact> master_slices) {
  const ResidualSettings settings = ResidualSettings::read();
  const bool profile = settings.profile_dynamic_load;
  const bool rebuild_check = settings.disable_stored_residual_oracles;
  const restore_io::Clock::time_point started = restore_io::Clock::now();
  if (metadata.empty()) return std::string("compiled dynamic residual runtime list is empty");
  if (!restore_io::residual_only(metadata)) {
    return std::string("compiled dynamic residual fast path requires residual-only virtual runtimes");
  }
  release_virtual_runtimes(true);

  const std::uint32_t p = num_states();
  const restore_io::Clock::time_point validate_started = restore_io::Clock::now();
  const StateList closure = restore_io::start_closure(*this);
  const auto terminals =
      restore_io::owned_terminals(metadata, std::min<std::size_t>(num_terminals_, exprs.size()),
                                  [&](std::uint32_t root) { return is_physical_proxy_root(root, closure); });
  if (!terminals) return std::string("compiled dynamic residual runtime has invalid terminal/root ownership");
  if (!runtime_oracles.empty()) {
    std::set<std::uint32_t> oracle_terminals;
    for (const auto& [t, bytes] : runtime_oracles) oracle_terminals.insert(t);
    if (oracle_terminals != *terminals || oracle_terminals.size() != runtime_oracles.size()) {
      return std::string("compiled dynamic residual oracle terminal ownership mismatch");
    }
  }
  const double validate_ms = ms_between(validate_started, restore_io::Clock::now());
  const restore_io::Clock::time_point owners_started = restore_io::Clock::now();
  auto space = restore_io::shared_space(p, metadata, "compiled dynamic residual runtime has no virtual state namespace",
                                          "compiled dynamic residual runtime has invalid state ownership");
  if (!space) return std::move(space).error();
  const auto& [owners, allocator] = *space;
  const double owners_ms = ms_between(owners_started, restore_io::Clock::now());

  std::vector<std::shared_ptr<const VirtualResidualRuntime>> runtimes;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const restore_io::Clock::time_point record_started = restore_io::Clock::now();
    const auto [kind, t, r] = metadata[i];
    const Expr& expr = exprs[t];
    if (auto bad = restore_io::support_refusal("compiled dynamic residual", t, terminal_byte_support(t),
                                               expr_u8set(expr))) {
      return bad;
    }
    const double support_ms = ms_between(record_started, restore_io::Clock::now());
    const auto bytes = std::find_if(runtime_oracles.begin(), runtime_oracles.end(),
                                    [&](const auto& pair) { return pair.first == t; });
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::string("compiled dynamic residual runtime count exceeds u32");
    }
    const auto index = static_cast<std::uint32_t>(i);
    const auto slice = std::find_if(master_slices.begin(), master_slices.end(), [&](const auto& a) {
      return a.terminal == t && a.root_state == r;
    });
    const restore_io::Clock::time_point oracle_started = restore_io::Clock::now();
    // The stored oracle bytes carry the relations this build's oracle
    // queries read, so they come first; a master slice describes only the
    // automata, from which the relations are then computed.
    ResidualRuntimeOptions options;
    options.allow_direct_coordinates = true;
    std::shared_ptr<const VirtualResidualRuntime> runtime;
    if (auto bad = restore_io::limit_refusal([&]() -> std::optional<std::string> {
          if (bytes != runtime_oracles.end()) {
            runtime = VirtualResidualRuntime::from_oracle_bytes(expr, bytes->second, index, t, num_terminals_, p, r,
                                                                allocator, owners, std::move(options), rebuild_check);
          } else if (slice != master_slices.end()) {
            std::optional<BoundedCodeIntersectionOracle> oracle =
                VirtualResidualRuntime::compact_liveness_oracle_from_master_slice_artifact(*slice);
            if (!oracle) {
              return "compiled dynamic residual master-slice program for terminal " + std::to_string(t) +
                     " is invalid";
            }
            runtime = VirtualResidualRuntime::from_stored_oracle(expr, std::move(*oracle), index, t, num_terminals_,
                                                                 p, r, allocator, owners, std::move(options),
                                                                 rebuild_check);
          } else {
            runtime = VirtualResidualRuntime::create(expr, index, t, num_terminals_, p, r, allocator, owners,
                                                     std::move(options));
          }
          return std::nullopt;
        })) {
      return bad;
    }
    if (runtime == nullptr) return std::string("compiled dynamic residual runtime program is invalid");
    const double oracle_runtime_ms = ms_between(oracle_started, restore_io::Clock::now());
    const restore_io::Clock::time_point rows_started = restore_io::Clock::now();
    if (slice != master_slices.end()) {
      if (auto bad = runtime->restore_master_slice_artifact(*slice)) return bad;
    }
    const double restore_rows_ms = ms_between(rows_started, restore_io::Clock::now());
    if (auto bad = futures_refusal("compiled dynamic residual", t, r, runtime->root_has_future())) return bad;
    runtimes.push_back(std::move(runtime));
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][dynamic_residual_restore_runtime] terminal=%u support_ms=%.3f "
                   "oracle_runtime_ms=%.3f restore_rows_ms=%.3f total_ms=%.3f\n",
                   t, support_ms, oracle_runtime_ms, restore_rows_ms,
                   ms_between(record_started, restore_io::Clock::now()));
    }
  }
  virtual_residuals_ = std::move(runtimes);
  const restore_io::Clock::time_point invalidate_started = restore_io::Clock::now();
  invalidate_derived_caches();
  if (profile) {
    const restore_io::Clock::time_point now = restore_io::Clock::now();
    std::fprintf(stderr,
                 "[quenlor/profile][dynamic_residual_restore] runtimes=%zu validate_ms=%.3f owners_ms=%.3f "
                 "invalidate_ms=%.3f total_ms=%.3f\n",
                 metadata.size(), validate_ms, owners_ms, ms_between(invalidate_started, now),
                 ms_between(started, now));
  }
  return std::nullopt;
}

std::optional<std::string> Tokenizer::restore_terminal_exprs(std::shared_ptr<const std::vector<Expr>> exprs) {
  if (auto error = restore_terminal_exprs_arc_only(std::move(exprs))) return error;
  if (exprs_ == nullptr) return std::nullopt;
  const std::vector<Expr>& expressions = *exprs_;
  std::optional<StateList> closure;
  const auto start_closure = [&]() -> const StateList& {
    if (!closure) closure = restore_io::start_closure(*this);
    return *closure;
  };
  // The proxy states of t: placeholders in the closure of state 0 whose only
  // future is t. Their count, stopping at two.
  const auto proxy_root = [&](std::uint32_t t, std::uint32_t& root) {
    base::BitSet only(num_terminals_);
    only.set(t);
    int found = 0;
    for (const std::uint32_t s : start_closure()) {
      if (s == 0 || !is_physical_proxy_root(s, start_closure()) || state_futures(s) != only) continue;
      root = s;
      if (++found == 2) break;
    }
    return found;
  };
  const auto repeat_descriptor = [&](const Expr& expr) {
    auto descriptor = virtual_binary_bounded_repeat_intersection_descriptor(expr);
    if (!descriptor) descriptor = virtual_large_bounded_repeat_descriptor(expr);
    return descriptor;
  };

  if (virtual_unit_repeat_ == nullptr) {
    struct Candidate {
      std::uint32_t terminal;
      UnitRepeatDescriptor repeat;
    };
    std::vector<Candidate> candidates;
    for (std::uint32_t t = 0; t < expressions.size(); ++t) {
      if (auto unit = virtual_unit_repeat_descriptor(expressions[t])) candidates.push_back({t, std::move(*unit)});
    }
    std::size_t repeat_terminals = 0;
    if (!candidates.empty()) {
      for (const Expr& expr : expressions) {
        if (repeat_descriptor(expr) && ++repeat_terminals > 1) break;
      }
    }
    if (!candidates.empty() && repeat_terminals <= 1) {
      const std::uint64_t p = num_states();
      std::vector<std::pair<const Candidate*, std::uint32_t>> accepted;
      if (p != 0 && restore_io::fits_31_bits(p)) {
        for (const Candidate& candidate : candidates) {
          const std::uint64_t max = candidate.repeat.max;
          if (max > std::numeric_limits<std::uint32_t>::max() || p + max > VIRTUAL_STATE_ID_LIMIT) continue;
          if (candidate.terminal == 0 && p == 1 && num_terminals_ == 1) {
            accepted.emplace_back(&candidate, 0);
            continue;
          }
          std::uint32_t root = 0;
          if (proxy_root(candidate.terminal, root) == 1) accepted.emplace_back(&candidate, root);
        }
      }
      if (accepted.size() > 1) {
        return std::string("serialized tokenizer contains multiple virtual bounded-repeat proxy roots");
      }
      if (accepted.size() == 1) {
        const auto& [candidate, root] = accepted.front();
        auto runtime = VirtualZeroMinUnitRepeatRuntime::create(candidate->repeat.body, candidate->repeat.min,
                                                               candidate->repeat.max, candidate->terminal,
                                                               num_terminals_, static_cast<std::uint32_t>(p), root);
        if (runtime == nullptr) {
          return std::string("serialized virtual bounded-repeat tokenizer has an invalid physical proxy");
        }
        virtual_unit_repeat_ = std::move(runtime);
        invalidate_derived_caches();
        return std::nullopt;
      }
    }
  }

  if (virtual_unit_repeat_ != nullptr || !virtual_repeat_intersections_.empty()) return std::nullopt;
  std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> candidates;
  for (std::uint32_t t = 0; t < expressions.size(); ++t) {
    if (auto descriptor = repeat_descriptor(expressions[t])) candidates.emplace_back(std::move(*descriptor), t);
  }
  if (candidates.empty()) return std::nullopt;
  const std::uint32_t p = num_states();
  std::vector<std::pair<std::size_t, std::uint32_t>> accepted;  // (candidate, root)
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    std::uint32_t root = 0;
    if (proxy_root(candidates[k].second, root) == 1) accepted.emplace_back(k, root);
  }
  if (accepted.empty()) return std::nullopt;
  if (!restore_io::fits_31_bits(p)) {
    return std::string("serialized virtual repeat-intersection tokenizer has no virtual state-id space");
  }
  auto allocator = VirtualStateAllocator::for_installation(p);
  std::vector<std::uint32_t> roots;
  for (const auto& [k, root] : accepted) {
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) {
      return std::string("serialized tokenizer maps multiple virtual repeat components to one proxy root");
    }
    roots.push_back(root);
  }
  auto owners = VirtualRuntimeStateOwners::create(p, roots);
  if (owners == nullptr) {
    return std::string("serialized virtual repeat-intersection tokenizer has invalid state ownership");
  }
  std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::string("serialized virtual repeat-intersection runtime count exceeds u32");
    }
    const auto& [descriptor, t] = candidates[accepted[i].first];
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::create(descriptor, static_cast<std::uint32_t>(i), t,
                                                                  num_terminals_, p, roots[i], allocator, owners);
    if (runtime == nullptr) {
      return std::string("serialized virtual repeat-intersection tokenizer has an invalid physical proxy");
    }
    runtimes.push_back(std::move(runtime));
  }
  virtual_repeat_intersections_ = std::move(runtimes);
  invalidate_derived_caches();
  return std::nullopt;
}

}  // namespace quenlor::lexer
