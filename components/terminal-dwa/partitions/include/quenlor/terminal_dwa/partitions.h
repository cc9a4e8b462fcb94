// The vocabulary partition and its builds: the sub-vocabularies and their
// preparation, one partition built whole, map-only partition builds, and the
// terminal families of the whole vocabulary with the scoped boundary builds
// and the identity refinement.
//
// Code outside terminal DWAs includes this header, not the ones behind it.
#pragma once

#include "quenlor/terminal_dwa/family_driver.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/identity_refinement.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/partition_local_tokenizers.h"
#include "quenlor/terminal_dwa/partition_results.h"
#include "quenlor/terminal_dwa/partition_vocab_equivalence.h"
#include "quenlor/terminal_dwa/scope/scoped_boundary_build.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/vocab_prepare.h"
