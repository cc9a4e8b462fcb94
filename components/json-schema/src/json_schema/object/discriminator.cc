// Tagged unions of closed objects: every branch holds exactly two required
// properties, the same names in the same order, the first a string tag that
// differs per branch. The union becomes one small automaton: the tag key, one
// transition per tag, then the payload key and that branch's payload, built
// without any state search.
//
// Payloads of large unions are lowered on the data-parallel pool in a few
// contiguous chunks, each by an isolated Lowerer whose fresh names come from
// its own block, so no two chunks (nor the parent) can produce the same
// name; the parent appends the chunks' rules in chunk order afterwards, so
// with a fixed pool size the rule list does not depend on scheduling.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "json_schema/object/key_colon.h"
#include "json_schema/object/object_variants.h"
#include "json_schema/string/string_value.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::fa::StateId;

Unexpected<LowerError> lower_error(SchemaImportError error) { return Unexpected(LowerError{std::move(error), false}); }

// The object keywords of a branch of the tagged shape, or none.
const ObjectSchema* tagged_branch_object(const Schema& branch) {
  if (!branch.kind.is_assertions()) return nullptr;
  const SchemaAssertions& a = branch.kind.assertions();
  if (a.const_value || a.enum_values || a.array || a.string || a.number || a.not_schema || !a.any_of.empty() ||
      !a.one_of.empty() || !a.all_of.empty()) {
    return nullptr;
  }
  if (!a.types || a.types->empty() ||
      !std::all_of(a.types->begin(), a.types->end(), [](SchemaType t) { return t == SchemaType::Object; })) {
    return nullptr;
  }
  if (!a.object) return nullptr;
  const ObjectSchema& o = *a.object;
  if (o.max_properties || o.additional_properties.tag != AdditionalProperties::Tag::Forbidden ||
      !o.pattern_properties.empty() || o.property_names || !o.dependent_required.empty() || o.min_properties != 0 ||
      o.properties.size() != 2 || o.required.size() != 2 || !o.required.contains(o.properties[0].name) ||
      !o.required.contains(o.properties[1].name)) {
    return nullptr;
  }
  return &o;
}

using Clock = std::chrono::steady_clock;

// The profile's record of one payload: the time spent reading its shape, its
// tag, and its declared and required counts when it is an object schema.
struct SlowPayload {
  double ms = 0;
  const std::string* tag = nullptr;
  std::optional<std::pair<std::size_t, std::size_t>> shape;
};
constexpr std::size_t kSlowPayloadsShown = 20;

const ObjectSchema* object_part(const Schema& schema) {
  if (!schema.kind.is_assertions()) return nullptr;
  const SchemaAssertions& a = schema.kind.assertions();
  return a.object ? &*a.object : nullptr;
}

struct ChunkResult {
  std::vector<G> payloads;
  std::vector<grammar::NamedRule> rules;
  std::map<std::string, JsonTerminalPartitionClass> classes;
  std::map<std::string, JsonPatternPartitionKey> keys;
};

}  // namespace

// ---- Isolated fragments ----

Lowerer Lowerer::isolated_fragment_lowerer(std::uint64_t first_name_number, std::uint64_t name_budget) {
  if (!pattern_regex_cache) pattern_regex_cache = std::make_shared<PatternRegexCache>();
  if (!pattern_key_colon_cache) pattern_key_colon_cache = std::make_shared<PatternKeyColonCache>();
  Lowerer fragment(config_, document_);
  fragment.definitions = definitions;
  fragment.shared_ap_exclusion_names = shared_ap_exclusion_names;
  fragment.shared_ap_exclusions = shared_ap_exclusions;
  fragment.pattern_partition_key_set = pattern_partition_key_set;
  fragment.shared_integer_atoms = shared_integer_atoms;
  fragment.structural_memo_enabled = structural_memo_enabled;
  fragment.pattern_split_settings = pattern_split_settings;
  fragment.pattern_regex_cache = pattern_regex_cache;
  fragment.pattern_key_colon_cache = pattern_key_colon_cache;
  fragment.next_rule_id_ = first_name_number;
  fragment.install_json_builtins();
  fragment.next_rule_id_ = first_name_number;
  if (first_name_number > UINT64_MAX - name_budget) {
    fail_internal_invariant("isolated JSON Schema payload namespace overflow");
  }
  fragment.rule_id_limit_ = first_name_number + name_budget;
  return fragment;
}

Expected<void, SchemaImportError> Lowerer::append_isolated_rules(
    std::vector<grammar::NamedRule> rules, std::map<std::string, JsonTerminalPartitionClass> classes,
    std::map<std::string, JsonPatternPartitionKey> keys) {
  absl::flat_hash_map<std::string, std::size_t> index;
  index.reserve(rules_.size() + rules.size());
  for (std::size_t i = 0; i < rules_.size(); ++i) index.emplace(rules_[i].name, i);
  for (grammar::NamedRule& rule : rules) {
    if (auto it = index.find(rule.name); it != index.end()) {
      const grammar::NamedRule& existing = rules_[it->second];
      if (existing.is_terminal == rule.is_terminal && existing.is_internal == rule.is_internal &&
          existing.expr == rule.expr) {
        continue;
      }
      return Unexpected(SchemaImportError("isolated JSON Schema lowering produced conflicting rule " +
                                          debug_quote(rule.name)));
    }
    used_rule_names_.insert(rule.name);
    index.emplace(rule.name, rules_.size());
    rules_.push_back(std::move(rule));
  }
  for (auto& [name, cls] : classes) {
    auto [it, inserted] = terminal_partition_classes_.try_emplace(name, cls);
    if (!inserted) it->second = join(it->second, cls);
  }
  for (auto& [name, key] : keys) {
    auto [it, inserted] = pattern_partition_keys_.try_emplace(name, key);
    if (!inserted && !(it->second == key)) {
      return Unexpected(
          SchemaImportError("isolated JSON Schema lowering produced conflicting pattern partition key for terminal " +
                            debug_quote(name)));
    }
  }
  return {};
}

// ---- Payloads ----

std::vector<std::size_t> ObjectVariantLowering::payload_chunk_sizes(std::size_t branches, std::size_t threads) {
  if (branches < kParallelPayloadBranches || std::min(threads, branches) < 2) return {};
  const std::size_t parts = std::min({threads, branches, kMaxPayloadChunks});
  const std::size_t size = (branches + parts - 1) / parts;
  std::vector<std::size_t> sizes;
  for (std::size_t begin = 0; begin < branches; begin += size) sizes.push_back(std::min(size, branches - begin));
  return sizes;
}

LowerResult<std::vector<G>> ObjectVariantLowering::lower_discriminator_payloads(
    const std::vector<std::pair<std::string, const Schema*>>& branches) {
  const bool any_ref = std::any_of(branches.begin(), branches.end(),
                                   [](const auto& b) { return schema_contains_any_ref(*b.second); });
  const auto threads = static_cast<std::size_t>(std::max(1, fork_safe::max_concurrency()));
  const std::vector<std::size_t> sizes =
      any_ref ? std::vector<std::size_t>{} : payload_chunk_sizes(branches.size(), threads);
  std::vector<G> payloads;
  if (sizes.empty()) {
    for (const auto& [tag, schema] : branches) {
      auto payload = lowerer_.lower_schema(*schema);
      if (!payload) return Unexpected(std::move(payload).error());
      payloads.push_back(std::move(*payload));
    }
    return payloads;
  }

  // Every fragment is made here, on the calling thread, before any runs.
  std::vector<std::size_t> begins;
  std::vector<Lowerer> fragments;
  std::size_t begin = 0;
  for (std::size_t chunk = 0; chunk < sizes.size(); ++chunk) {
    begins.push_back(begin);
    begin += sizes[chunk];
    fragments.push_back(lowerer_.isolated_fragment_lowerer(kPayloadNamespaceStart + kPayloadNamespaceSize * chunk,
                                                           kPayloadNamespaceSize));
  }
  std::vector<std::optional<LowerResult<ChunkResult>>> results(sizes.size());
  const JsonStringCompatMode mode = lowerer_.config().compat_mode;
  fork_safe::parallel_for(std::size_t{0}, sizes.size(), [&](std::size_t chunk) {
    ScopedCompatModeOverride pinned(mode);
    Lowerer& fragment = fragments[chunk];
    ChunkResult out;
    for (std::size_t i = begins[chunk]; i < begins[chunk] + sizes[chunk]; ++i) {
      auto payload = fragment.lower_schema(*branches[i].second);
      if (!payload) {
        results[chunk].emplace(Unexpected(std::move(payload).error()));
        return;
      }
      out.payloads.push_back(std::move(*payload));
    }
    out.rules = fragment.rules();
    out.classes = fragment.terminal_partition_classes();
    out.keys = fragment.pattern_partition_keys();
    results[chunk].emplace(std::move(out));
  });
  // The first failing chunk's error; nothing is merged then.
  for (auto& result : results) {
    if (!*result) return Unexpected(std::move(*result).error());
  }
  for (auto& result : results) {
    ChunkResult& chunk = **result;
    auto appended = lowerer_.append_isolated_rules(std::move(chunk.rules), std::move(chunk.classes),
                                                   std::move(chunk.keys));
    if (!appended) return lower_error(std::move(appended).error());
    for (G& payload : chunk.payloads) payloads.push_back(std::move(payload));
  }
  return payloads;
}

// ---- The tagged union ----

LowerResult<std::optional<G>> ObjectVariantLowering::try_lower_ordered_string_discriminator_closed_anyof(
    const std::vector<Schema>& branches) {
  if (branches.size() < 2) return std::nullopt;
  const JsonSchemaConfig& config = lowerer_.config();
  const bool profile =
      branches.size() >= kProfiledUnionBranches && (config.profile_compile || config.profile_compile_summary);
  const Clock::time_point start = Clock::now();
  std::vector<std::pair<std::string, const Schema*>> records;
  std::set<std::string> tags;
  const ObjectSchema* first = nullptr;
  for (const Schema& branch : branches) {
    const ObjectSchema* o = tagged_branch_object(branch);
    if (!o) return std::nullopt;
    std::optional<std::string> tag = plain_singleton_string_enum_value(o->properties[0].schema);
    if (!tag) return std::nullopt;
    if (!first) first = o;
    if (o->properties[0].name != first->properties[0].name || o->properties[1].name != first->properties[1].name) {
      return std::nullopt;
    }
    if (!tags.insert(*tag).second) return std::nullopt;
    records.emplace_back(std::move(*tag), &o->properties[1].schema);
  }

  const Clock::time_point payload_start = Clock::now();
  auto payloads = lower_discriminator_payloads(records);
  if (!payloads) return Unexpected(std::move(payloads).error());
  grammar::ExprNfaBuilder builder;
  const StateId final_state = builder.add_state();
  builder.nfa().states[final_state].is_accepting = true;
  const StateId tag_read = builder.add_state();
  builder.add_transition(0, lowerer_.lower_literal_key_colon_with_prefix("", first->properties[0].name), tag_read);
  const G payload_key = lowerer_.lower_literal_key_colon_with_prefix(", ", first->properties[1].name);
  std::vector<SlowPayload> slow;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const StateId tagged = builder.add_state();
    builder.add_transition(tag_read, lowerer_.lower_string_literal(records[i].first), tagged);
    objects_.add_expr_nfa_symbol_path(builder, tagged, {payload_key, (*payloads)[i]}, final_state);
    if (profile) {
      const Clock::time_point shape_start = Clock::now();
      SlowPayload record{0, &records[i].first, std::nullopt};
      if (const ObjectSchema* o = object_part(*records[i].second)) {
        record.shape = std::make_pair(o->properties.size(), o->required.size());
      }
      record.ms = ms_between(shape_start, Clock::now());
      slow.push_back(record);
    }
  }
  const Clock::time_point finalize_start = Clock::now();
  G body = object_body_rule(std::move(builder), false);
  if (profile) {
    const Clock::time_point end = Clock::now();
    diag::line("[quenlor/profile][ordered_discriminator] branches=%zu validation_ms=%.3f payload_lower_ms=%.3f "
               "nfa_finalize_ms=%.3f elapsed_ms=%.3f",
               branches.size(), ms_between(start, payload_start), ms_between(payload_start, finalize_start),
               ms_between(finalize_start, end), ms_between(start, end));
    // Ties keep branch order.
    std::stable_sort(slow.begin(), slow.end(), [](const SlowPayload& a, const SlowPayload& b) { return a.ms > b.ms; });
    if (slow.size() > kSlowPayloadsShown) slow.resize(kSlowPayloadsShown);
    std::string list = "[";
    for (const SlowPayload& record : slow) {
      if (list.size() > 1) list += ", ";
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.3f", record.ms);
      list += std::string("(") + ms + ", " + debug_quote(*record.tag) + ", ";
      list += record.shape ? "Some((" + std::to_string(record.shape->first) + ", " +
                                 std::to_string(record.shape->second) + "))"
                           : std::string("None");
      list += ")";
    }
    list += "]";
    diag::line("[quenlor/profile][ordered_discriminator_slowest_payloads] payloads=%s", list.c_str());
  }
  return body;
}

}  // namespace quenlor::json_schema
