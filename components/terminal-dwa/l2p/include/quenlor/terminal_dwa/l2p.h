// The L2P build: a partition's terminal DWA when tokens cross several terminal
// boundaries. The vocabulary classification and terminal paths, the L2P
// routing and cost cut, the exact multi-terminal reference build with its
// combined equivalence analysis and terminal interchangeability, and the
// native roads of its step.
//
// Code outside terminal DWAs includes this header, not the ones behind it.
#pragma once

#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/l2p_cost_partition.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/native_boundary/builder.h"
#include "quenlor/terminal_dwa/native_boundary/identity.h"
#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/terminal_dwa/native_boundary/sink.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
