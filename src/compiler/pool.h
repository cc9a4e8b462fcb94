// The compile pools and macro joins live in the compile context; the compile
// pipeline names them from here.
#pragma once

#include "quenlor/compile_context/pools.h"

namespace quenlor::compiler {

using compile_context::COMPILE_THREAD_POOL;
using compile_context::CompilePoolCell;
using compile_context::fit_threads_to_capacity;
using compile_context::macro_join;
using compile_context::macro_join_decided;
using compile_context::macro_join_if;
using compile_context::macro_parallelism_disabled;
using compile_context::report_macro_item_timings;
using compile_context::run_on_pool;
using compile_context::run_with_compile_thread_pool;
using compile_context::SINGLE_THREAD_COMPILE_POOL;
using compile_context::TI_CERTIFICATION_POOL;
using compile_context::warm_ti_pool;

}  // namespace quenlor::compiler
