// Stored forms of the flat grammar types and of unweighted DFAs.
//
// Binary records: little-endian fixed-width integers, every length or count
// a u64, tagged unions led by a u32 variant index, bool and presence bytes 0
// or 1, fields in declaration order without gaps. Readers take outside input:
// counts reserve no more than the remaining bytes could hold, and state
// numbers are checked against the state count read.
//
// A GrammarDef is read (never written) from JSON; every reader message ends
// with " at line {} column {}".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::grammar {

using base::RecordReader;
using base::RecordWriter;

void write_symbol_record(Symbol symbol, RecordWriter& out);
Expected<Symbol, std::string> read_symbol_record(RecordReader& in);

std::size_t rule_record_size(const Rule& rule);
void write_rule_record(const Rule& rule, RecordWriter& out);
Expected<Rule, std::string> read_rule_record(RecordReader& in);
std::size_t rules_record_size(std::span<const Rule> rules);
void write_rules_record(std::span<const Rule> rules, RecordWriter& out);
Expected<std::vector<Rule>, std::string> read_rules_record(RecordReader& in);
void write_optional_rule_record(const std::optional<Rule>& rule, RecordWriter& out);
Expected<std::optional<Rule>, std::string> read_optional_rule_record(RecordReader& in);

std::size_t optional_direct_regular_record_size(const std::optional<DirectRegularAutomaton>& automaton);
void write_direct_regular_record(const DirectRegularAutomaton& automaton, RecordWriter& out);
Expected<DirectRegularAutomaton, std::string> read_direct_regular_record(RecordReader& in);
void write_optional_direct_regular_record(const std::optional<DirectRegularAutomaton>& automaton,
                                          RecordWriter& out);
Expected<std::optional<DirectRegularAutomaton>, std::string> read_optional_direct_regular_record(RecordReader& in);

std::size_t dfa_record_size(const finite_automata::DFA& dfa);
void write_dfa_record(const finite_automata::DFA& dfa, RecordWriter& out);
Expected<finite_automata::DFA, std::string> read_dfa_record(RecordReader& in);
void write_optional_dfas_record(std::span<const std::optional<finite_automata::DFA>> dfas, RecordWriter& out);
Expected<std::vector<std::optional<finite_automata::DFA>>, std::string> read_optional_dfas_record(
    RecordReader& in);
// {"states":[{"is_accepting":true,"transitions":{"-1":0}}],"start_state":0}
std::string dfa_to_json(const finite_automata::DFA& dfa);

Expected<GrammarDef, std::string> grammar_def_from_json(std::string_view json);

}  // namespace quenlor::grammar
