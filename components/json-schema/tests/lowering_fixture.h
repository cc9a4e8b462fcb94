// Test fixtures for lowering: a document loaded as the driver loads it, its
// definitions handed to a Lowerer, and the language of one expression over
// the rules a Lowerer has made so far.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json_schema/load/json.h"
#include "json_schema/load/load.h"
#include "json_schema/lower/lower.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::json_schema::testing {

// The document of `text`, its features scanned first as the driver does; an
// empty one (and a test failure) when it does not load.
inline SchemaDocument load_test_document(const std::string& text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  if (!json) return SchemaDocument{};
  DocumentFeatures features;
  scan_document_features_inner(*json, true, features);
  auto document = load_document_with_features(*json, features);
  EXPECT_TRUE(document.has_value()) << text << ": " << (document ? "" : document.error().message());
  return document ? std::move(*document) : SchemaDocument{};
}

// Points `lowerer` at the definitions, reference targets and root of
// `document` (which must outlive it) and installs the JSON built-ins.
inline void register_document(Lowerer& lowerer, const SchemaDocument& document) {
  for (const SchemaDefinition& d : document.definitions) lowerer.definitions.insert_or_assign(d.pointer, &d.schema);
  for (const SchemaDefinition& d : document.ref_targets) lowerer.definitions.insert_or_assign(d.pointer, &d.schema);
  lowerer.definitions.insert_or_assign("#", &document.root);
  lowerer.install_json_builtins();
}

// The grammar of `expr` as the start rule over the rules `lowerer` has made.
inline grammar::GrammarDef lower_over_rules(const Lowerer& lowerer, const grammar::GrammarExpr& expr) {
  grammar::NamedGrammar g;
  g.rules = lowerer.rules();
  g.rules.push_back({"start", expr, false, false});
  g.start = "start";
  auto lowered = grammar::lower(g);
  EXPECT_TRUE(lowered.has_value()) << lowered.error().message();
  return lowered ? std::move(*lowered) : grammar::GrammarDef{};
}

}  // namespace quenlor::json_schema::testing
