// Environment switches of the parser backends (quenlor/invariant/env.h
// rules). "Each call" switches follow the environment at every call, so a
// caller reads them once per request.
#pragma once

#include <cstdint>

namespace quenlor::runtime::parser_backend {

// QUENLOR_VALIDATE_TEMPLATE_WIRE, presence (even empty), each call: every
// template-parser encode decodes its bytes again and compares the programs.
bool validate_template_wire();
// QUENLOR_PROFILE_TEMPLATE_BACKEND, presence, each call: a template parser
// assembled now prints its profile lines.
bool template_backend_profile();
// QUENLOR_DISABLE_TEMPLATE_DOMAIN_CLASSES, presence, each call: a template
// parser assembled now matches every terminal's domain on its own in a set
// admission, instead of once per class of identical domains.
bool template_domain_classes_disabled();
// QUENLOR_PROFILE_COMPILE_SUMMARY, presence (even "0"), each call: the
// prepared parser's build line.
bool profile_compile_summary_set();
// QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES and QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES,
// number, each call: the automaton states and edges of the template
// programs one artifact holds (wire::ProgramBudget); `fallback` when unset.
inline constexpr char kTemplateArtifactMaxStatesVariable[] = "QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES";
inline constexpr char kTemplateArtifactMaxEdgesVariable[] = "QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES";
std::uint64_t template_artifact_max_states(std::uint64_t fallback);
std::uint64_t template_artifact_max_edges(std::uint64_t fallback);

}  // namespace quenlor::runtime::parser_backend
