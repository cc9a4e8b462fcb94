// Lowering time and automaton size of unions of object schemas, through the
// union entries on a loaded document's anyOf branches:
//   closed unions of 8, 64 and 512 variants sharing a required "id" (the
//     joint search moves them together over it), each then with its own tag,
//     its own required integer and a shared optional note;
//   open unions of 8, 64 and 512 variants of the same members with
//     undeclared members allowed;
//   a closed union of 2 variants of 1023 shared required keys, each followed
//     by an optional key of the variant's own, whose joint search passes the
//     state limit and is built again one chain per variant;
//   a 200-branch tagged union (tag, then a payload object of three
//     properties, one a string of its own pattern) lowered on a pool of 1
//     thread (payloads in sequence) and of 4 threads (payloads in 4 chunks).
// Each line gives the median and the minimum over the runs of the union
// entry alone (loading excluded), the states of the union's minimal
// automaton and the rule count after lowering; a union that declines says so.
//
//   taskset -c 4-7 build/bench/bench/bench_json_schema_unions [runs] [case-substring]
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json_schema/load/json.h"
#include "json_schema/load/load.h"
#include "json_schema/object/object_variants.h"
#include "json_schema/entry/switches.h"

namespace {

using namespace quenlor;
using namespace quenlor::json_schema;
using Clock = std::chrono::steady_clock;

std::string closed_or_open_variant(int i, bool closed) {
  const std::string n = std::to_string(i);
  return R"({"type": "object", "properties": {"id": {"type": "integer"}, "kind": {"type": "string", "enum": ["k)" + n +
         R"("]}, "v)" + n + R"(": {"type": "integer"}, "note": {"type": "string"}}, "required": ["id", "kind", "v)" +
         n + R"("])" + (closed ? R"(, "additionalProperties": false})" : "}");
}

std::string tagged_variant(int i) {
  const std::string n = std::to_string(i);
  return R"({"type": "object", "properties": {"kind": {"type": "string", "enum": ["k)" + n +
         R"("]}, "payload": {"type": "object", "properties": {"a)" + n +
         R"(": {"type": "integer"}, "b": {"type": "string", "pattern": "^)" + n +
         R"(-[a-z]{2,12}(\\.[0-9]{1,4})?$"}, "c": {"type": "array", "items": {"type": "number"}}},
         "required": ["a)" + n + R"("], "additionalProperties": false}}, "required": ["kind", "payload"],
         "additionalProperties": false})";
}

std::string interleaved_variant(int i, int shared) {
  const std::string own = i == 0 ? "a" : "b";
  std::string props, required;
  for (int j = 1; j <= shared; ++j) {
    const std::string k = "k" + std::to_string(j);
    props += (j > 1 ? ", \"" : "\"") + k + R"(": {"type": "integer"}, ")" + own + std::to_string(j) +
             R"(": {"type": "integer"})";
    required += (j > 1 ? ", \"" : "\"") + k + "\"";
  }
  return R"({"type": "object", "properties": {)" + props + R"(}, "required": [)" + required +
         R"(], "additionalProperties": false})";
}

std::string any_of(int count, const std::function<std::string(int)>& branch) {
  std::string text = R"({"anyOf": [)";
  for (int i = 0; i < count; ++i) text += (i ? ", " : "") + branch(i);
  return text + "]}";
}

// A Lowerer over a loaded document, set up as the import driver does.
struct Loaded {
  SchemaDocument document;
  JsonSchemaConfig config = Settings::read().import;
  std::string location = "#";
  std::optional<Lowerer> lowerer;

  explicit Loaded(const std::string& text) {
    auto json = parse_json(text);
    if (!json) throw std::runtime_error("bad JSON: " + json.error());
    DocumentFeatures features;
    scan_document_features_inner(*json, true, features);
    auto doc = load_document_with_features(*json, features);
    if (!doc) throw std::runtime_error("load: " + doc.error().message());
    document = std::move(*doc);
    lowerer.emplace(config, document);
    // Names of open objects, which undeclared keys exclude.
    for (const Schema& branch : document.root.kind.assertions().any_of) {
      if (!branch.kind.is_assertions() || !branch.kind.assertions().object) continue;
      const ObjectSchema& o = *branch.kind.assertions().object;
      if (o.additional_properties.tag == AdditionalProperties::Tag::Forbidden) continue;
      for (const PropertySchema& p : o.properties) lowerer->shared_ap_exclusion_names.insert(p.name);
    }
    lowerer->definitions.insert_or_assign("#", &document.root);
    lowerer->install_json_builtins();
  }
  const std::vector<Schema>& branches() const { return document.root.kind.assertions().any_of; }
};

enum class Entry { Closed, Open, Tagged };

struct Case {
  std::string name;
  std::string schema;
  Entry entry;
  int threads;
};

struct Outcome {
  double ms = 0;
  std::optional<std::size_t> states;
  std::size_t rules = 0;
};

Outcome run(const Case& c, tbb::task_arena& arena) {
  Loaded l(c.schema);
  ObjectVariantLowering variants(*l.lowerer, l.location);
  const Clock::time_point start = Clock::now();
  auto result = arena.execute([&] {
    switch (c.entry) {
      case Entry::Closed: return variants.try_lower_closed_object_any_of_variants(l.branches(), true);
      case Entry::Open: return variants.try_lower_open_object_any_of_variants(l.branches());
      case Entry::Tagged: break;
    }
    return variants.try_lower_ordered_string_discriminator_closed_anyof(l.branches());
  });
  Outcome out;
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result) throw std::runtime_error(result.error().error.message());
  out.rules = l.lowerer->rules().size();
  if (!*result) return out;
  // The body rule is the last union rule made.
  for (auto it = l.lowerer->rules().rbegin(); it != l.lowerer->rules().rend(); ++it) {
    if (!it->name.starts_with("json_anyof_object_body_")) continue;
    if (const auto* nfa = it->expr.as<GrammarExpr::ExprNFA>()) out.states = nfa->automaton->nfa.states.size();
    break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string filter = argc > 2 ? argv[2] : "";
  std::vector<Case> cases;
  for (int n : {8, 64, 512}) {
    cases.push_back({"closed_union_" + std::to_string(n),
                     any_of(n, [](int i) { return closed_or_open_variant(i, true); }), Entry::Closed, 1});
  }
  for (int n : {8, 64, 512}) {
    cases.push_back({"open_union_" + std::to_string(n),
                     any_of(n, [](int i) { return closed_or_open_variant(i, false); }), Entry::Open, 1});
  }
  cases.push_back({"closed_union_fallback_2x1023", any_of(2, [](int i) { return interleaved_variant(i, 1023); }),
                   Entry::Closed, 1});
  cases.push_back({"tagged_200_sequential", any_of(200, tagged_variant), Entry::Tagged, 1});
  cases.push_back({"tagged_200_parallel_4", any_of(200, tagged_variant), Entry::Tagged, 4});

  for (const Case& c : cases) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    try {
      // One pool per case, its threads started before the first run.
      tbb::task_arena arena(c.threads);
      arena.execute([] {});
      std::vector<double> times;
      Outcome last;
      for (int r = 0; r < runs; ++r) {
        last = run(c, arena);
        times.push_back(last.ms);
      }
      std::sort(times.begin(), times.end());
      const std::string states = last.states ? std::to_string(*last.states) : std::string("declined");
      std::printf("%-30s median_ms=%9.3f min_ms=%9.3f states=%s rules=%zu\n", c.name.c_str(),
                  times[times.size() / 2], times.front(), states.c_str(), last.rules);
    } catch (const std::exception& e) {
      std::printf("%-30s error: %s\n", c.name.c_str(), e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
