// The L1 build: a partition's terminal DWA when each token crosses at most one
// terminal boundary. The production builder and its identity order, and the
// projected and residual forms, and the room's settings value they take.
//
// Code outside terminal DWAs includes this header, not the ones behind it.
#pragma once

#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/terminal_dwa/l1_projected.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"
