#include "runtime/parser_backend/switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::runtime::parser_backend {

bool validate_template_wire() { return env::present("QUENLOR_VALIDATE_TEMPLATE_WIRE"); }

bool template_backend_profile() { return env::present("QUENLOR_PROFILE_TEMPLATE_BACKEND"); }

bool profile_compile_summary_set() { return env::present("QUENLOR_PROFILE_COMPILE_SUMMARY"); }

}  // namespace quenlor::runtime::parser_backend
