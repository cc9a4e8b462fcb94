// Stand-in for the thread's string compatibility mode until the string
// lowering provides it; the loading tests never depend on the mode.
#include "json_schema/compat_mode.h"

namespace quenlor::json_schema {

JsonStringCompatMode json_string_compat_mode() { return JsonStringCompatMode::Full; }

}  // namespace quenlor::json_schema
