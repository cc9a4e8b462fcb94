// Read-only tables that are either owned or borrowed from shared bytes; the
// type lives with the artifact backing it borrows from.
#pragma once

#include "quenlor/artifact_bytes/table.h"

namespace quenlor::runtime {

using ::quenlor::artifact_bytes::Table;

}  // namespace quenlor::runtime
