// Environment switches of the parser backends (quenlor/invariant/env.h
// rules). "Each call" switches follow the environment at every call, so a
// caller reads them once per request.
#pragma once

namespace quenlor::runtime::parser_backend {

// QUENLOR_VALIDATE_TEMPLATE_WIRE, presence (even empty), each call: every
// template-parser encode decodes its bytes again and compares the programs.
bool validate_template_wire();

}  // namespace quenlor::runtime::parser_backend
