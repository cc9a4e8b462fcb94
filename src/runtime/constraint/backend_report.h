// How a compiled constraint's parser is represented, as one JSON object with
// its keys in a fixed order: a diagnostic that computes nothing the parser
// needs. Counters are read one by one while other threads may still bump
// them, so the numbers are a snapshot.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quenlor::runtime {

struct Constraint;

namespace parser_backend {

class TemplateParser;
struct TemplateComposition;

// Admission automata sizes and counters of a template parser.
std::string report(const TemplateParser& parser);
// Relation counts of a composition.
std::string report(const TemplateComposition& composition);

}  // namespace parser_backend

// The report's top-level entries in key order, each value as compact JSON.
using BackendReportFields = std::vector<std::pair<std::string, std::string>>;

// The backend of `constraint` and, for a composed one, its components'
// reports. Raises InternalInvariantViolation when a template-only constraint
// still holds an LR table, or a direct-regular constraint has neither parser.
BackendReportFields parser_backend_report_fields(const Constraint& constraint);
// The same entries as one compact JSON object.
std::string parser_backend_report(const Constraint& constraint);

}  // namespace quenlor::runtime
