#include "runtime/constraint/backend_report.h"

#include <cstdint>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::runtime {
namespace {

// An insertion-ordered JSON object of numbers, flags and nested values.
class Object {
 public:
  Object& raw(const char* key, std::string value) {
    fields_.emplace_back(key, std::move(value));
    return *this;
  }
  Object& num(const char* key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  Object& flag(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
  Object& str(const char* key, const char* value) { return raw(key, std::string("\"") + value + "\""); }
  Object& append(BackendReportFields fields) {
    for (auto& field : fields) fields_.push_back(std::move(field));
    return *this;
  }
  // Moves the entries out.
  BackendReportFields fields() { return std::move(fields_); }
  std::string done() const { return text(fields_); }

  static std::string text(const BackendReportFields& fields) {
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out += i > 0 ? ",\"" : "\"";
      out += fields[i].first;
      out += "\":";
      out += fields[i].second;
    }
    return out + "}";
  }

 private:
  BackendReportFields fields_;
};

std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out + "]";
}

// Sizes of a link grammar's stack effects. The owned-bytes figure counts
// array capacities only (40 bytes an effect record once `effects` holds
// any; pushes beyond a move's inline two), not allocator overhead.
std::string effects_report(const compiler::boundary_stack_support::CompilerEffects& e) {
  std::uint64_t pushed = 0, push_capacity = 0;
  const auto count_pushes = [&](const compiler::boundary_stack_support::Effect& effect) {
    pushed += effect.pushes.size();
    if (effect.pushes.capacity() > compiler::boundary_stack_support::kInlinePushes) push_capacity += effect.pushes.capacity();
  };
  for (const auto& effect : e.effects) count_pushes(effect);
  for (const auto& effect : e.entries.all_effects()) count_pushes(effect);
  const std::uint64_t record = e.effects.empty() ? 0 : 40;
  return Object()
      .num("states", e.states)
      .num("terminals", e.terminals)
      .num("effects", e.effects.size())
      .num("entry_terminals", e.entries.size())
      .num("entry_effects", e.entries.all_effects().size())
      .num("accepting_states", e.accepting.size())
      .num("pushed_symbols", pushed)
      .num("serialized_bytes", e.record_size())
      .num("owned_vector_bytes_excluding_btree_and_allocator",
           80 + 4 * e.accepting.capacity() + record * e.effects.capacity() + e.entries.owned_bytes() + 4 * push_capacity)
      .done();
}

std::uint64_t payload_bytes(const parser_dwa::templates::TemplateDomain& domain) {
  return 24 * std::uint64_t{domain.states().size()} + 8 * std::uint64_t{domain.edges().size()};
}

std::string component_sharing(const parser_backend::TemplateParser& parent, const StaticDynamicOverlayMetadata& overlay) {
  const parser_backend::TemplateComposition& composition = *parent.composition;
  std::uint64_t checked = 0, shared_sources = 0, shared_domains = 0, synthetic = 0;
  std::size_t g = 0;
  for (const SegmentedParserComponent& component : overlay.segmented_parser_components) {
    QUENLOR_INVARIANT(component.constraint != nullptr && component.constraint->template_parser != nullptr,
                      "native component");
    const Constraint& c = *component.constraint;
    const parser_backend::TemplateParser& parser = *c.template_parser;
    for (std::uint32_t k = 0; k < parser.terminal_count; ++k) {
      QUENLOR_INVARIANT(g + k < composition.outer_views.size(), "component sharing: parent view out of range");
      const parser_backend::ScopedProgram& view = composition.outer_views[g + k];
      if (parser.composition != nullptr) {
        QUENLOR_INVARIANT(k < parser.composition->outer_views.size(), "component sharing: child view out of range");
        const parser_backend::ScopedProgram& own = parser.composition->outer_views[k];
        shared_sources += view.source == own.source;
        shared_domains += view.domain == own.domain;
        ++checked;
      } else if (c.ignore_terminal == k || parser.skip_terminals.contains(k)) {
        ++synthetic;
      } else {
        QUENLOR_INVARIANT(k < c.template_dfas_by_terminal.size() && c.template_dfas_by_terminal[k] != nullptr &&
                              k < parser.domains.size(),
                          "component sharing: component program out of range");
        shared_sources += view.source == c.template_dfas_by_terminal[k];
        shared_domains += view.domain == parser.domains[k];
        ++checked;
      }
    }
    g += parser.terminal_count;
  }
  return Object()
      .num("checked_retained_terminal_relations", checked)
      .num("shared_retained_sources", shared_sources)
      .num("shared_retained_domains", shared_domains)
      .num("synthetic_ignore_or_skip_relations", synthetic)
      .num("dense_global_certificate_rows", parent.possible.size() + parent.unconditional.size())
      .done();
}

}  // namespace

namespace parser_backend {

std::string report(const TemplateComposition& composition) {
  std::uint64_t extra = 0;
  for (const auto& domain : composition.domains) extra += domain != nullptr ? domain->states().size() : 0;
  return Object()
      .num("scoped_terminal_relations", composition.control_start)
      .num("control_relations", composition.programs.size() - composition.control_start)
      .num("extra_domain_states", extra)
      .done();
}

namespace {

BackendReportFields parser_fields(const TemplateParser& parser) {
  std::uint64_t states = 0, edges = 0, payload = 0, unique_payload = 0;
  std::set<const parser_dwa::templates::TemplateDomain*> unique;
  for (const auto& domain : parser.domains) {
    if (domain == nullptr) continue;
    states += domain->states().size();
    edges += domain->edges().size();
    payload += payload_bytes(*domain);
    if (unique.insert(domain.get()).second) unique_payload += payload_bytes(*domain);
  }
  return Object()
      .str("backend", "acyclic-template-dfa")
      .flag("lr_table_present", false)
      .num("terminal_count", parser.terminal_count)
      .num("stack_symbol_count", parser.state_count)
      .num("domain_states", states)
      .num("domain_edges", edges)
      .num("domain_heap_payload_bytes", payload)
      .num("unique_terminal_domains", unique.size())
      .num("unique_domain_heap_payload_bytes", unique_payload)
      .num("completion_domain_states", parser.completion != nullptr ? parser.completion->states().size() : 0)
      .raw("composition", parser.composition != nullptr ? report(*parser.composition) : "null")
      .flag("finite_embedding", parser.embedding != nullptr)
      .flag("counters_enabled", parser.profile)
      .num("template_advances", parser.advances.load(std::memory_order_relaxed))
      .num("template_admission_queries", parser.admissions.load(std::memory_order_relaxed))
      .num("template_completion_queries", parser.completions.load(std::memory_order_relaxed))
      .fields();
}

}  // namespace

std::string report(const TemplateParser& parser) { return Object::text(parser_fields(parser)); }

}  // namespace parser_backend

BackendReportFields parser_backend_report_fields(const Constraint& constraint) {
  const bool lr_present = constraint.table.table.has_value();
  if (constraint.template_parser == nullptr) {
    if (constraint.direct_regular_automaton && !lr_present) QUENLOR_INVARIANT(false, kLrAccessForbidden);
    const bool sparse = constraint.direct_regular_automaton && constraint.table.table->num_rules == 0 &&
                        constraint.table.table->action.empty();
    return Object()
        .str("backend", "lr-table")
        .flag("lr_table_present", lr_present)
        .flag("sparse_regular", sparse)
        .fields();
  }
  QUENLOR_INVARIANT(!lr_present, "template-only constraint retained an LR table");
  Object out;
  out.append(parser_backend::parser_fields(*constraint.template_parser));
  // Reading the flat form builds a composed grammar's on first use.
  if (const auto& link = constraint.template_link_grammar; link && link->flat && link->flat->stack_effects) {
    out.raw("compiler_effect_metadata", effects_report(*link->flat->stack_effects));
  }
  out.flag("sparse_regular", constraint.direct_regular_automaton.has_value());
  out.flag("virtual_lexer", constraint.tokenizer->has_virtual_runtime());
  if (const auto& overlay = constraint.composition.static_dynamic_overlay) {
    // This build's overlays carry no finite-observation offsets and never
    // build a packed LR compiler table.
    out.num("finite_observation_leaves", 0);
    std::vector<std::string> components, candidates;
    std::uint64_t static_shards = 0, dynamic_shards = 0;
    for (std::size_t i = 0; i < overlay->segmented_parser_components.size(); ++i) {
      const SegmentedParserComponent& component = overlay->segmented_parser_components[i];
      QUENLOR_INVARIANT(component.constraint != nullptr, "segmented parser component without its constraint");
      components.push_back(parser_backend_report(*component.constraint));
      if (component.boundary) {
        static_shards += std::holds_alternative<BoundaryBackendStaticParser>(component.boundary->backend);
        dynamic_shards += std::holds_alternative<BoundaryBackendDynamicDirect>(component.boundary->backend);
      }
      const bool listed = component.boundary && component.boundary->candidate_tokens != nullptr;
      candidates.push_back(Object()
                               .num("component", i)
                               .raw("count", listed ? std::to_string(component.boundary->candidate_tokens->size())
                                                    : std::string("null"))
                               .done());
    }
    out.raw("component_parsers", array(components));
    out.flag("packed_lr_compiler_table_present", false);
    out.num("static_boundary_shards", static_shards);
    out.num("dynamic_boundary_shards", dynamic_shards);
    out.raw("boundary_candidate_tokens", array(candidates));
    if (constraint.template_parser->composition != nullptr) {
      out.raw("component_sharing", component_sharing(*constraint.template_parser, *overlay));
    }
  }
  return out.fields();
}

std::string parser_backend_report(const Constraint& constraint) {
  return Object::text(parser_backend_report_fields(constraint));
}

}  // namespace quenlor::runtime
