// Terminal interchangeability: which terminals a tokenizer cannot tell apart
// at a boundary. The tokenizer output index, the transport maps and restricted
// topology, the discovery rounds with their certificates, the follow
// constraints and the expansion of an interchangeable class.
//
// Code outside terminal DWAs includes this header, not the ones behind it.
#pragma once

#include "quenlor/terminal_dwa/terminal_interchange/discovery_context.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_round.h"
#include "quenlor/terminal_dwa/terminal_interchange/expansion.h"
#include "quenlor/terminal_dwa/terminal_interchange/follow_constraints.h"
#include "quenlor/terminal_dwa/terminal_interchange/forward_domains.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/ti_pool.h"
#include "quenlor/terminal_dwa/terminal_interchange/tokenizer_outputs.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_modes.h"
