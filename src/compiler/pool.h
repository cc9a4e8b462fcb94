// The compile pools and macro joins live with the partition schedule in the
// terminal-DWA component; the compile pipeline names them from here.
#pragma once

#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler {

using terminal_dwa::COMPILE_THREAD_POOL;
using terminal_dwa::CompilePoolCell;
using terminal_dwa::fit_threads_to_capacity;
using terminal_dwa::macro_join;
using terminal_dwa::macro_join_if;
using terminal_dwa::macro_parallelism_disabled;
using terminal_dwa::report_macro_item_timings;
using terminal_dwa::run_on_pool;
using terminal_dwa::run_with_compile_thread_pool;
using terminal_dwa::SINGLE_THREAD_COMPILE_POOL;
using terminal_dwa::TI_CERTIFICATION_POOL;
using terminal_dwa::warm_ti_pool;

}  // namespace quenlor::compiler
