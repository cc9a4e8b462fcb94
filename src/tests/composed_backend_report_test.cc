// The parser backend report of composed constraints as linking and the
// boundary installation make them, read back as JSON: keys in their fixed
// order, every component's report nested, and the shard and sharing counts
// matching the constraint's records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/backend_report.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::composed_backend_report_test {
namespace {

using Json = nlohmann::ordered_json;
using runtime::Constraint;

using test_support::vocab_of;

// Every key a template-backed report may hold, in report order.
const std::vector<std::string> kTemplateKeys = {
    "backend", "lr_table_present", "terminal_count", "stack_symbol_count", "domain_states", "domain_edges",
    "domain_heap_payload_bytes", "unique_terminal_domains", "unique_domain_heap_payload_bytes",
    "completion_domain_states", "composition", "finite_embedding", "counters_enabled", "template_advances",
    "template_admission_queries", "template_completion_queries", "compiler_effect_metadata", "sparse_regular",
    "virtual_lexer", "finite_observation_leaves", "finite_observation_offsets", "component_parsers",
    "packed_lr_compiler_table_present", "static_boundary_shards", "dynamic_boundary_shards",
    "boundary_candidate_tokens", "component_sharing"};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Checks `report` against `c` and its components, depth first; returns the
// number of constraints checked.
std::size_t check(const Constraint& c, const Json& report, const std::string& where) {
  SCOPED_TRACE(where);
  if (c.template_parser == nullptr) {
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"backend", "lr_table_present", "sparse_regular"}));
    return 1;
  }
  const std::vector<std::string> keys = keys_of(report);
  std::size_t at = 0;
  for (const std::string& key : keys) {
    while (at < kTemplateKeys.size() && kTemplateKeys[at] != key) ++at;
    EXPECT_LT(at, kTemplateKeys.size()) << key << " out of order or unknown";
  }
  EXPECT_EQ(keys.front(), "backend");
  EXPECT_EQ(report["backend"], "acyclic-template-dfa");
  EXPECT_EQ(report["terminal_count"], c.template_parser->terminal_count);
  if (c.template_parser->composition != nullptr) {
    EXPECT_EQ(keys_of(report["composition"]),
              (std::vector<std::string>{"scoped_terminal_relations", "control_relations", "extra_domain_states"}));
    EXPECT_EQ(report["composition"]["scoped_terminal_relations"].get<std::uint64_t>() +
                  report["composition"]["control_relations"].get<std::uint64_t>(),
              c.template_parser->composition->programs.size());
  } else {
    EXPECT_TRUE(report["composition"].is_null());
  }
  const auto& overlay = c.composition.static_dynamic_overlay;
  EXPECT_EQ(report.contains("component_parsers"), overlay.has_value());
  if (!overlay) return 1;
  const auto& components = overlay->segmented_parser_components;
  EXPECT_EQ(report["finite_observation_leaves"], 0);
  EXPECT_FALSE(report.contains("finite_observation_offsets"));
  EXPECT_EQ(report["packed_lr_compiler_table_present"], false);
  std::uint64_t static_shards = 0, dynamic_shards = 0, local_terminals = 0;
  std::size_t checked = 1;
  EXPECT_EQ(report["component_parsers"].size(), components.size());
  EXPECT_EQ(report["boundary_candidate_tokens"].size(), components.size());
  for (std::size_t i = 0; i < components.size() && i < report["component_parsers"].size(); ++i) {
    const runtime::SegmentedParserComponent& component = components[i];
    const Json& nested = report["component_parsers"][i];
    EXPECT_EQ(nested, Json::parse(runtime::parser_backend_report(*component.constraint)));
    checked += check(*component.constraint, nested, where + "/" + std::to_string(i));
    const Json& candidates = report["boundary_candidate_tokens"][i];
    EXPECT_EQ(candidates["component"], i);
    if (component.boundary && component.boundary->candidate_tokens) {
      EXPECT_EQ(candidates["count"], component.boundary->candidate_tokens->size());
    } else {
      EXPECT_TRUE(candidates["count"].is_null());
    }
    if (component.boundary) {
      static_shards += std::holds_alternative<runtime::BoundaryBackendStaticParser>(component.boundary->backend);
      dynamic_shards += std::holds_alternative<runtime::BoundaryBackendDynamicDirect>(component.boundary->backend);
    }
    if (component.constraint->template_parser) local_terminals += component.constraint->template_parser->terminal_count;
  }
  EXPECT_EQ(report["static_boundary_shards"], static_shards);
  EXPECT_EQ(report["dynamic_boundary_shards"], dynamic_shards);
  EXPECT_EQ(report.contains("component_sharing"), c.template_parser->composition != nullptr);
  if (report.contains("component_sharing")) {
    const Json& sharing = report["component_sharing"];
    EXPECT_EQ(keys_of(sharing),
              (std::vector<std::string>{"checked_retained_terminal_relations", "shared_retained_sources",
                                        "shared_retained_domains", "synthetic_ignore_or_skip_relations",
                                        "dense_global_certificate_rows"}));
    // Every local terminal of every component is one relation, checked or
    // synthetic; shares are among the checked ones.
    EXPECT_EQ(sharing["checked_retained_terminal_relations"].get<std::uint64_t>() +
                  sharing["synthetic_ignore_or_skip_relations"].get<std::uint64_t>(),
              local_terminals);
    EXPECT_LE(sharing["shared_retained_sources"], sharing["checked_retained_terminal_relations"]);
    EXPECT_LE(sharing["shared_retained_domains"], sharing["checked_retained_terminal_relations"]);
    EXPECT_EQ(sharing["dense_global_certificate_rows"],
              c.template_parser->possible.size() + c.template_parser->unconditional.size());
  }
  return checked;
}

TEST(ComposedBackendReport, ComponentsNestAndCountsMatchTheRecords) {
  struct Case {
    const char* name;
    const char* parent;
    std::vector<std::pair<std::string, std::string>> children;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"one child", "start: \"x\" G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "xa", "ab"}},
      {"two children", "start: \"x\" H G\nG: @token(90)\nH: @token(91)",
       {{"G", "start: \"a\" | \"a\" \"b\""}, {"H", "start: \"y\"+"}}, {"a", "b", "x", "y", "xy", "ya"}},
  };
  for (const Case& k : cases) {
    const Vocab vocab = vocab_of(k.tokens);
    for (const Optimization road : {Optimization::Auto, Optimization::Balanced}) {
      for (const bool install : {false, true}) {
        const std::string where = std::string(k.name) + (road == Optimization::Auto ? " AUTO" : " BALANCED") +
                                  (install ? " installed" : " linked");
        Expected<Constraint, std::string> c = test_support::compose_lark(k.parent, k.children, vocab, road, install);
        ASSERT_TRUE(c) << where << ": " << c.error();
        ASSERT_TRUE(c->composition.static_dynamic_overlay) << where;
        const Json report = Json::parse(runtime::parser_backend_report(*c));
        EXPECT_EQ(check(*c, report, where), 1 + k.children.size() + 1) << where;  // parent, children, root
        if (install) {
          std::uint64_t shards = 0;
          for (const auto& component : c->composition.static_dynamic_overlay->segmented_parser_components) {
            shards += component.boundary.has_value();
          }
          EXPECT_GT(shards, 0u) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::composed_backend_report_test
