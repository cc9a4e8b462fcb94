"""Compile, load, save and mask code reaches oneTBB's algorithms, arenas,
groups and per-thread storage only through quenlor/fork_safe/fork_safe.h,
whose calls run their work on the calling thread in a forked child: a raw
call elsewhere could wait forever there on a lock a parent worker held at
the fork. oneTBB's plain types (ranges, partitioners, the split tag, a
loop's context, a pointer to a pool) are fine anywhere. The few raw calls
left sit on roads a child never takes; each file's count is pinned, so a
new one has to be looked at. Tests sit outside the rule.

Likewise a lock on state that outlives a call (a constraint's, a state's or
a vocabulary's memos, a process-wide cache) is a quenlor/fork_safe/mutex.h
lock, which a fork never leaves held: the plain locks left guard one
compile's or one call's own state, which a child never meets, and are
pinned per file the same way; the run-time folders hold none. So is a
plain once-flag: one a fork cuts off lets the child run its work again over
members a parent thread was part way through assigning. A value made once
and kept is a quenlor/fork_safe/once_value.h value, published by one store
once it is whole; the plain flags left are pinned per file."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]
FORK_SAFE = ROOT / "components" / "fork-safe"

# Refused: any oneTBB name that runs, schedules or holds work, except a
# pointer or reference to an arena (a pool handed around).
RAW_CALL = re.compile(
    r"\btbb::("
    r"parallel_\w+|task_group\b(?!_context)|task_arena\b(?!\s*[*&])|this_task_arena::\w+|info::\w+"
    r"|global_control\b|task_scheduler_observer|collaborative_\w+|enumerable_thread_specific|combinable"
    r"|flow::\w+)")
# Work handed to an arena through a pointer or reference to it: a pool's
# members that run, queue or size work.
ARENA_CALL = re.compile(
    r"\b\w*(?:pool|arena)(?:\(\s*\))?\s*(?:->|\.)\s*(execute|enqueue|initialize|terminate|max_concurrency)\s*\(")
# A using-directive, -declaration or alias would hide a call from RAW_CALL.
HIDDEN = re.compile(r"\busing\s+(?:namespace\s+)?(?:oneapi::)?tbb\b|\bnamespace\s+\w+\s*=\s*(?:oneapi::)?tbb\b")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)

# File -> (raw calls, why a forked child never reaches them).
ALLOWED = {
    "components/compile-context/src/pools.cc":
        (26, "the pools, their thread hooks and the worker cap: a child has no pool and fits no cap"),
    "components/compile-context/include/quenlor/compile_context/pools.h":
        (2, "a join's parallel lanes and a pool's work; a child runs them one after the other, with no pool"),
    "src/compiler/static_compile/dag.h":
        (1, "a compile scope's group, built only when its jobs do not run inline, as in a child"),
    "components/artifact/src/compaction.cc": (4, "the compaction pool, never used in a child"),
    "components/terminal-dwa/core/include/quenlor/terminal_dwa/schedule.h":
        (2, "the dedicated partition-0 pool's branches; a child has no such pool"),
    "components/terminal-dwa/interchange/include/quenlor/terminal_dwa/terminal_interchange/ti_pool.h":
        (6, "work handed to the certification pool, which a child does not have"),
    "components/terminal-dwa/interchange/src/terminal_interchange/tokenizer_outputs.cc":
        (1, "the certification pool's width, asked only when there is a pool"),
    "components/terminal-dwa/partitions/src/speculative_p2.cc":
        (1, "the speculative p2 pool, which a child does not have"),
}


# A plain standard lock, named anywhere (a member, a guard's type).
PLAIN_LOCK = re.compile(r"\bstd::(mutex|shared_mutex|recursive_mutex|timed_mutex|shared_timed_mutex)\b")

# File -> (plain lock names, why a forked child never finds one held).
ALLOWED_PLAIN_LOCKS = {
    "src/allocator.cc": (10, "the allocator's own: its release lock is held across forks by its handlers, and a "
                             "child makes a reclaimer of its own"),
    "components/weight/src/intern.cc": (2, "the interners' shards, held across forks by their handlers"),
    "components/compile-context/src/pools.cc":
        (3, "the worker cap, a cap step's arrivals and the speculative pool, which a child never fits or makes"),
    "src/compiler/static_compile/parser_families.h": (1, "one compile's map"),
    "src/compiler/static_compile/dag.h": (2, "one compile scope's jobs"),
    "src/compiler/tokenizer/synthetic_tokenizer_plan.h": (1, "one compile's prepared pairs"),
    "src/compiler/tokenizer/synthetic_tokenizer_plan.cc": (3, "one compile's prepared pairs"),
    "components/lexer/include/quenlor/lexer/compile/plan/nested_group_ops.h": (1, "one compile's shared group ops"),
    "components/lexer/src/automata/lexer/compile/plan/nested_group_ops.cc": (2, "one compile's shared group ops"),
    "components/lexer/include/quenlor/lexer/compile/product/product_component.h": (1, "one compile's components"),
    "components/lexer/src/automata/lexer/compile/product/product_compile.cc": (2, "one compile's components"),
    "components/lexer/include/quenlor/lexer/compile/repeat/repeat_horizon.h": (1, "one compile's horizons"),
    "components/lexer/include/quenlor/lexer/compile/pair/further_synthesis.h": (1, "one compile's pairs"),
    "components/parser-dwa/src/templates/native_index.cc": (2, "one index build's interner"),
    "components/terminal-dwa/partitions/include/quenlor/terminal_dwa/partition_local_tokenizers.h":
        (1, "one compile's prepared tokenizers"),
    "components/terminal-dwa/partitions/src/partition_local_tokenizers.cc": (2, "one compile's prepared tokenizers"),
    "components/terminal-dwa/partitions/include/quenlor/terminal_dwa/speculative_p2.h": (1, "one call's witness"),
    "components/terminal-dwa/equivalence/src/equivalence_analysis/token_based_states.cc":
        (3, "one analysis's scratch"),
    "components/invariant/include/quenlor/invariant/ordered_decode.h": (1, "one decode's failure"),
}
RUN_TIME = ("src/runtime/", "components/lexer/include/quenlor/lexer/virtual/")

# A plain once-flag or its call.
PLAIN_ONCE = re.compile(r"\bstd::(once_flag|call_once)\b")

# File -> (plain once names, why a child never runs one over half-made state).
ALLOWED_PLAIN_ONCE = {
    "src/runtime/static_mask/tables/scoped_ignore_tokens.cc": (2, "one table build's suffix order"),
    "src/runtime/dynamic_mask/parser_cache.h": (2, "one mask request's root admissions"),
    "src/allocator.cc": (2, "registers the exit hook; run again in a child, it only registers it twice"),
    "components/invariant/src/memory_reserve.cc":
        (2, "installs the allocation-failure handler, which a child runs again whole"),
    "components/artifact/src/compaction.cc": (2, "the compaction pool, which a child never uses"),
}


def seen(text):
    text = COMMENT.sub("", text)
    return RAW_CALL.findall(text) + ARENA_CALL.findall(text) + HIDDEN.findall(text)


def sources():
    for top in ("src", "python/src", "components"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".cc", ".h", ".cpp") or FORK_SAFE in path.parents:
                continue
            if "tests" in path.relative_to(ROOT).parts or path.name.endswith("_test.cc"):
                continue
            yield path.relative_to(ROOT).as_posix(), COMMENT.sub("", path.read_text(errors="replace"))


def found_by(pattern_findall):
    found = {path: pattern_findall(text) for path, text in sources()}
    return {path: hits for path, hits in found.items() if hits}


def assert_pinned(found, allowed, name, advice):
    """Each file's hits match its pinned count, and every pinned file has some."""
    unexpected = [f"{path}: {', '.join(hits)}" for path, hits in found.items()
                  if len(hits) != allowed.get(path, (0, ""))[0]]
    assert not unexpected, f"{advice} (or pin the file's count in {name}):\n" + "\n".join(unexpected)
    gone = sorted(set(allowed) - set(found))
    assert not gone, f"{name} names files without any: " + ", ".join(gone)


def test_raw_onetbb_calls_stay_where_a_forked_child_never_goes():
    assert_pinned(found_by(seen), ALLOWED, "ALLOWED",
                  "raw oneTBB calls; call quenlor/fork_safe/fork_safe.h instead, or, for a road a forked child "
                  "never takes")


def test_the_rule_sees_calls_and_passes_plain_types():
    cases = [
        ("tbb::parallel_for(0, n, f);", ["parallel_for"]),
        ("tbb::this_task_arena::isolate(f);", ["this_task_arena::isolate"]),
        ("tbb::task_group group(context);", ["task_group"]),
        ("tbb::task_arena arena(4);", ["task_arena"]),
        ("std::make_unique<tbb::task_arena>(4);", ["task_arena"]),
        ("tbb::enumerable_thread_specific<int> locals;", ["enumerable_thread_specific"]),
        ("tbb::collaborative_call_once(flag, f);", ["collaborative_call_once"]),
        ("tbb::parallel_sort(a, b);", ["parallel_sort"]),
        ("tbb::blocked_range<int> r(0, 4); tbb::split s; tbb::simple_partitioner p;", []),
        ("tbb::task_group_context context(tbb::task_group_context::isolated);", []),
        ("void run(tbb::task_arena* pool, tbb::task_arena& other);", []),
        ("pool->execute([&] { work(); }); arena.enqueue(job); compaction_pool()->execute(f);",
         ["execute", "enqueue", "execute"]),
        ("if (pool->max_concurrency() > 1) queue.enqueue(target, below);", ["max_concurrency"]),
        ("// tbb::parallel_for(0, n, f) in a comment", []),
        ("using namespace oneapi::tbb;", ["using namespace oneapi::tbb"]),
        ("using tbb::parallel_for;", ["parallel_for", "using tbb"]),
        ("namespace t = tbb;", ["namespace t = tbb"]),
    ]

    wrong = [(text, seen(text), want) for text, want in cases if seen(text) != want]
    assert not wrong, wrong


def test_plain_locks_guard_only_what_a_forked_child_never_meets():
    assert_pinned(found_by(PLAIN_LOCK.findall), ALLOWED_PLAIN_LOCKS, "ALLOWED_PLAIN_LOCKS",
                  "plain locks; use fork_safe::Mutex or SharedMutex (quenlor/fork_safe/mutex.h) for state that "
                  "outlives a call, or, for one call's own state")
    assert not [path for path in ALLOWED_PLAIN_LOCKS if path.startswith(RUN_TIME)]
    assert PLAIN_LOCK.findall("std::lock_guard<std::mutex> g(m); std::shared_mutex s; fork_safe::Mutex f;") == [
        "mutex", "shared_mutex"]


def test_plain_once_flags_make_only_what_a_forked_child_never_meets_half_made():
    assert_pinned(found_by(PLAIN_ONCE.findall), ALLOWED_PLAIN_ONCE, "ALLOWED_PLAIN_ONCE",
                  "plain once-flags; keep a value made once in a fork_safe::OnceValue "
                  "(quenlor/fork_safe/once_value.h), or use fork_safe::OnceFlag where pool work joins its maker, or, "
                  "for one call's own state")
    assert PLAIN_ONCE.findall("static std::once_flag f; std::call_once(f, g); fork_safe::call_once(o, g);") == [
        "once_flag", "call_once"]
