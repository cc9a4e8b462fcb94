#include "runtime/parser_backend/switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::runtime::parser_backend {

bool validate_template_wire() { return env::present("QUENLOR_VALIDATE_TEMPLATE_WIRE"); }

bool template_backend_profile() { return env::present("QUENLOR_PROFILE_TEMPLATE_BACKEND"); }

bool template_domain_classes_disabled() { return env::present("QUENLOR_DISABLE_TEMPLATE_DOMAIN_CLASSES"); }

bool profile_compile_summary_set() { return env::present("QUENLOR_PROFILE_COMPILE_SUMMARY"); }

std::uint64_t template_artifact_max_states(std::uint64_t fallback) {
  return env::number(kTemplateArtifactMaxStatesVariable, fallback);
}

std::uint64_t template_artifact_max_edges(std::uint64_t fallback) {
  return env::number(kTemplateArtifactMaxEdgesVariable, fallback);
}

}  // namespace quenlor::runtime::parser_backend
