#include "runtime/parser_backend/switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::runtime::parser_backend {

bool validate_template_wire() { return env::present("QUENLOR_VALIDATE_TEMPLATE_WIRE"); }

}  // namespace quenlor::runtime::parser_backend
