// The size check: one walk over every JSON value of the raw document (data
// members included), before any loading work, so an oversized document costs
// only the count. The pattern check walks the same values: a
// "patternProperties" member is inspected wherever it stands.
#include "json_schema/load/preflight.h"

#include <limits>
#include <string>
#include <vector>

#include "json_schema/entry/switches.h"
#include "json_schema/string/string_value.h"
#include "pattern/intersect.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::json_schema {
namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                          : counter + amount;
}

}  // namespace

void collect_metrics(const JsonValue& value, SchemaMetrics& metrics) {
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue& v = *pending.back();
    pending.pop_back();
    add(metrics.nodes, 1);
    if (v.is_array()) {
      add(metrics.arrays, 1);
      for (const JsonValue& item : v.as_array()) pending.push_back(&item);
    } else if (v.is_object()) {
      add(metrics.objects, 1);
      for (const auto& [name, member] : v.as_object()) {
        if ((name == "$defs" || name == "definitions") && member.is_object()) {
          add(metrics.definitions, member.as_object().size());
        } else if (name == "anyOf" && member.is_array()) {
          add(metrics.any_of_branches, member.as_array().size());
        } else if (name == "oneOf" && member.is_array()) {
          add(metrics.one_of_branches, member.as_array().size());
        } else if (name == "allOf" && member.is_array()) {
          add(metrics.all_of_branches, member.as_array().size());
        } else if (name == "$ref") {
          add(metrics.refs, 1);
        }
        pending.push_back(&member);
      }
    }
  }
}

Expected<void, SchemaImportError> check_schema_size(const JsonValue& value) {
  return check_schema_size(value, Settings::read());
}

Expected<void, SchemaImportError> check_schema_size(const JsonValue& value, const Settings& settings) {
  if (settings.allow_large_schemas) return {};
  Expected<std::uint64_t, SchemaImportError> max_nodes = settings.schema_max_nodes;
  if (!max_nodes) return Unexpected(std::move(max_nodes).error());
  const std::uint64_t limit = *max_nodes;
  SchemaMetrics m;
  collect_metrics(value, m);
  if (m.nodes <= limit) return {};
  return Unexpected(SchemaImportError(
      "schema too large: nodes=" + std::to_string(m.nodes) + " limit=" + std::to_string(limit) +
      " objects=" + std::to_string(m.objects) + " arrays=" + std::to_string(m.arrays) +
      " refs=" + std::to_string(m.refs) + " definitions=" + std::to_string(m.definitions) +
      " anyOf_branches=" + std::to_string(m.any_of_branches) + " oneOf_branches=" +
      std::to_string(m.one_of_branches) + " allOf_branches=" + std::to_string(m.all_of_branches) + ". Set " +
      kAllowLargeVariable + "=1 to bypass or raise " + kSchemaMaxNodesVariable + "."));
}

Expected<void, SchemaImportError> check_pattern_properties_object(const JsonValue& value, std::uint64_t max_nesting) {
  if (!value.is_object() || value.as_object().size() < 2) return {};
  const auto& members = value.as_object();
  std::vector<pattern::SearchRegex> regexes;
  regexes.reserve(members.size());
  for (const auto& [name, unused] : members) {
    auto regex = pattern::SearchRegex::compile(preprocess_ascii_shorthand(name), max_nesting);
    if (!regex) {
      return Unexpected(
          SchemaImportError("invalid patternProperties regex " + debug_quote(name) + ": " + regex.error()));
    }
    regexes.push_back(std::move(*regex));
  }
  for (std::size_t i = 0; i < regexes.size(); ++i) {
    for (std::size_t j = i + 1; j < regexes.size(); ++j) {
      const std::string pair = "/" + members.at(i).first + "/ and /" + members.at(j).first + "/";
      switch (pattern::search_intersection(regexes[i], regexes[j], kPatternDisjointnessWorkLimit)) {
        case pattern::Intersection::Empty:
          break;
        case pattern::Intersection::NonEmpty:
          return Unexpected(SchemaImportError("patternProperty regexes " + pair + " are not disjoint"));
        case pattern::Intersection::Undetermined:
          return Unexpected(SchemaImportError("can't determine if patternProperty regexes " + pair + " are disjoint"));
      }
    }
  }
  return {};
}

Expected<void, SchemaImportError> walk_schema_for_pattern_properties(const JsonValue& value,
                                                                     std::uint64_t max_nesting) {
  // Reversed pushes keep the depth-first document order of the checks.
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue& v = *pending.back();
    pending.pop_back();
    if (v.is_array()) {
      const auto& items = v.as_array();
      for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back(&*it);
    } else if (v.is_object()) {
      const auto& members = v.as_object();
      if (const JsonValue* patterns = members.find("patternProperties")) {
        if (auto checked = check_pattern_properties_object(*patterns, max_nesting); !checked) return checked;
      }
      for (std::size_t i = members.size(); i-- > 0;) pending.push_back(&members.at(i).second);
    }
  }
  return {};
}

bool contains_kubernetes_schema_props_pattern_overlap(const JsonValue& value) {
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue& v = *pending.back();
    pending.pop_back();
    if (v.is_array()) {
      for (const JsonValue& item : v.as_array()) pending.push_back(&item);
    } else if (v.is_object()) {
      for (const auto& [name, member] : v.as_object()) {
        if (name == "patternProperties" && member.is_object()) {
          const auto& inner = member.as_object();
          if (inner.contains("additionalProperties") && inner.contains("type")) return true;
        }
        pending.push_back(&member);
      }
    }
  }
  return false;
}

}  // namespace quenlor::json_schema
