// Settings read once per process, each in a fresh run of the probe: custom
// vocabulary partition rule sets, the dedicated partition-0 pool, the split
// of the crossing side's tokens and the fit of oneTBB to the threads the
// process can start.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "captured_stderr.h"

namespace {

using quenlor::terminal_dwa::testing::probe_executable;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// A `taskset` prefix onto the first two CPUs this process may use (a CI
// container's need not be 0 and 1, where `taskset -c 0,1` fails); empty
// where there are fewer than two.
std::string on_two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string cpus;
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus += (found++ == 0 ? "" : ",") + std::to_string(cpu);
  }
  return found == 2 ? "taskset -c " + cpus + " " : "";
}

// The probe's output with `variable` set to `value` (unset when nothing).
std::string run_probe(const char* variable, const std::optional<std::string>& value, const std::string& args) {
  const std::string assignment =
      value ? std::string(variable) + "=" + quoted(*value) : std::string("-u ") + variable;
  return run_command("env -u QUENLOR_P0_DEDICATED_THREADS -u QUENLOR_VOCAB_PARTITION_REGEXES "
                     "-u QUENLOR_SPLIT_L2P_VOCAB " +
                     assignment + " '" + probe_executable() + "' " + args);
}

std::string hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string classify(const std::optional<std::string>& rules, const std::vector<std::string>& tokens) {
  std::string args = "classify";
  for (const std::string& t : tokens) args += " " + hex(t);
  return run_probe("QUENLOR_VOCAB_PARTITION_REGEXES", rules, args);
}

TEST(ProcessSettings, CustomPartitionRuleSets) {
  EXPECT_EQ(classify(std::nullopt, {"abc", " 12", ""}), "rules=9 custom=0\n2 p2\n3 p3\n5 p5\nlabel9 p9\n");
  EXPECT_EQ(classify("[a-z]+", {"abc", "ab1", ""}), "rules=2 custom=1\n0 rx0:r0\n1 rx1:rest\n1 rx1:rest\nlabel9 rx9:unknown\n");
  EXPECT_EQ(classify(R"( ["[a-z]+", {"regex": "[0-9]+", "name": "digits", "x": 1}] )", {"abc", "42", "!"}),
            "rules=3 custom=1\n0 rx0:r0\n1 rx1:digits\n2 rx2:rest\nlabel9 rx9:unknown\n");
  // The first matching rule wins; blank lines take no id.
  EXPECT_EQ(classify("[a-c]+\n\n  \r\n[a-z]+\n", {"abc", "xyz"}),
            "rules=3 custom=1\n0 rx0:r0\n1 rx1:r1\nlabel9 rx9:unknown\n");
  EXPECT_EQ(classify("[a-z]+\n[a-c]+", {"abc"}), "rules=3 custom=1\n0 rx0:r0\nlabel9 rx9:unknown\n");

  std::string rules;
  for (int i = 0; i < 31; ++i) rules += "x{" + std::to_string(i + 1) + "}\n";
  EXPECT_EQ(classify(rules, {"xxx", "y"}), "rules=32 custom=1\n2 rx2:r2\n31 rx31:rest\nlabel9 rx9:r9\n");
  EXPECT_EQ(classify(rules + "y\n", {}),
            "error: failed to initialize regex vocabulary partitions: QUENLOR_VOCAB_PARTITION_REGEXES supports at "
            "most 31 explicit rules; one slot is reserved for the implicit rest partition\n");
}

// The process-wide set's effective DFAs split every string, for the built-in
// set and for a custom one (where each string lands with its first rule).
TEST(ProcessSettings, EffectivePartitionDfasOfTheProcessSet) {
  EXPECT_EQ(run_probe("QUENLOR_VOCAB_PARTITION_REGEXES", std::nullopt, "effective 3000"),
            "partitions=9 ok=3000 past=none\n");
  EXPECT_EQ(run_probe("QUENLOR_VOCAB_PARTITION_REGEXES", R"(["[a-z]+", "[a0 ]+", "\\+.*"])", "effective 3000"),
            "partitions=4 ok=3000 past=none\n");
}

TEST(ProcessSettings, DedicatedP0PoolIsSizedOnceFromTheFirstRead) {
  // A pool's partition 0 runs on a worker named after the pool.
  const struct {
    std::optional<std::string> value;
    int current_threads;
    std::string expected;
  } cases[] = {
      {std::nullopt, 8, "2 same quenlor-p0-"}, {std::nullopt, 7, "none same\n"}, {"+3", 2, "3 same quenlor-p0-"},
      {" 3 ", 2, "3 same quenlor-p0-"},        {"0", 8, "none same\n"},          {"-1", 8, "none same\n"},
      {"3x", 8, "none same\n"},
  };
  for (const auto& c : cases) {
    const std::string out =
        run_probe("QUENLOR_P0_DEDICATED_THREADS", c.value, "p0pool " + std::to_string(c.current_threads));
    EXPECT_EQ(out.substr(0, c.expected.size()), c.expected) << c.value.value_or("<unset>") << " on " << c.current_threads;
  }
}

// On when unset, empty, "1" or "true" in any case; every other word off.
// Read where each build starts: a later change in the process is seen.
TEST(ProcessSettings, SplitL2pVocabIsReadWhereABuildStarts) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "on off\n"}, {"", "on off\n"},     {" TRUE ", "on off\n"}, {"1", "on off\n"},
      {"yes", "off on\n"},        {"on", "off on\n"},   {"0", "off on\n"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(run_probe("QUENLOR_SPLIT_L2P_VOCAB", value, "split"), expected) << value.value_or("<unset>");
  }
}

// No pool asks for a thread that cannot start, whether none could from the
// start (no worker at all: everything runs on the calling thread) or none
// can after the workers started (the pools share those); every pool built
// afterwards, the dedicated partition-0 pool included, still does its work
// and raises its failures in the caller.
TEST(ProcessSettings, PoolsWorkWhereNoThreadCanStart) {
  const std::string rest = " started=0 sum=14999850000 join=1,2 failure=lane broke partitions=p0p1p2 "
                           "failure=partition 0 broke\n";
  for (const std::string when : {"import", "later"}) {
    const std::string out = run_command("env -u QUENLOR_DISABLE_MACRO_PARALLELISM QUENLOR_COMPILE_THREADS=4 "
                                        "QUENLOR_TI_PARALLEL_THREADS=3 QUENLOR_P0_DEDICATED_THREADS=2 '" +
                                        probe_executable() + "' threads " + when);
    const std::size_t space = out.find(' ');
    ASSERT_NE(space, std::string::npos) << when << ": " << out;
    EXPECT_EQ(out.substr(space), rest) << when;
    if (when == "import") {
      EXPECT_EQ(out.substr(0, space), "cap=1");
    }
  }
}

// The certification pool exists only for a thread count of at least 2; its
// workers are named by index; the keep-alive thread follows its switch;
// callers racing to warm it get one pool.
TEST(ProcessSettings, CertificationPoolThreadsAndKeepAlive) {
  struct Case {
    std::optional<std::string> threads;
    std::optional<std::string> keepalive;
    std::string expected;
  };
  const std::string three = "width=3 pools=1 ti-cert-0 ti-cert-1 ti-cert-2";
  const std::vector<Case> cases = {
      {std::nullopt, "1", "none\n"},
      {"", "1", "none\n"},
      {"0", "1", "none\n"},
      {"1", "1", "none\n"},
      {"-2", "1", "none\n"},
      {"+", "1", "none\n"},
      {"2x", "1", "none\n"},
      {"1234567890123456789012345", "1", "none\n"},
      {" +3 ", std::nullopt, three + "\n"},
      {" +3 ", " 0 ", three + "\n"},
      {" +3 ", "  ", three + "\n"},
      {" +3 ", "false", three + " ti-cert-keepali\n"},
  };
  for (const Case& c : cases) {
    // env takes its unsets before its assignments.
    std::string unsets = "-u QUENLOR_DISABLE_MACRO_PARALLELISM ";
    std::string assignments;
    for (const auto& [name, value] : {std::pair{"QUENLOR_TI_PARALLEL_THREADS", c.threads},
                                      std::pair{"QUENLOR_TI_PARALLEL_KEEPALIVE", c.keepalive}}) {
      if (value) {
        assignments += std::string(name) + "=" + quoted(*value) + " ";
      } else {
        unsets += std::string("-u ") + name + " ";
      }
    }
    const std::string out =
        run_command("env " + unsets + assignments + "'" + probe_executable() + "' tipool");
    EXPECT_EQ(out, c.expected) << c.threads.value_or("<unset>") << " / " << c.keepalive.value_or("<unset>");
  }
}

// A worker that starts late is waited for, so the pool gets all the threads
// it asks for; a step of the cap that sees no thread start (as when oneTBB
// fails one, which it does silently) keeps the cap there for good, and the
// pool gets what the cap lets start. On two cores, so the cap rises only as
// far as the pool asks.
TEST(ProcessSettings, SlowWorkerStartsAreWaitedFor) {
  const std::string pin = on_two_cpus();
  if (pin.empty()) GTEST_SKIP() << "needs two CPUs";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1500", "cap=4 width=3 pools=1 ti-cert-0 ti-cert-1 ti-cert-2\n"},
      {"1500 hidden", "cap=2 width=1 pools=1 ti-cert-1\n"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run_command("env -u QUENLOR_DISABLE_MACRO_PARALLELISM -u QUENLOR_TI_PARALLEL_KEEPALIVE "
                          "-u QUENLOR_COMPILE_THREADS -u QUENLOR_P0_DEDICATED_THREADS "
                          "-u QUENLOR_SPECULATIVE_P2_POOL_THREADS QUENLOR_TI_PARALLEL_THREADS=3 timeout 120 " +
                          pin + "'" + probe_executable() + "' tipool " + args),
              expected)
        << args;
  }
}

// The partition-0 pool that compile work builds on a compile-pool worker,
// in a process pinned to fewer CPUs than the two pools are wide together:
// their workers were fitted at import (a cap raised from the worker waited
// for one thread too many, stalled half a minute and left no pool).
TEST(ProcessSettings, PartitionZeroPoolBuiltOnACompileWorkerGetsItsWidth) {
  const std::string pin = on_two_cpus();
  if (pin.empty()) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EQ(run_command("env -u QUENLOR_DISABLE_MACRO_PARALLELISM -u QUENLOR_P0_DEDICATED_THREADS "
                        "-u QUENLOR_SPECULATIVE_P2_POOL_THREADS -u QUENLOR_TI_PARALLEL_THREADS "
                        "QUENLOR_COMPILE_THREADS=8 timeout 120 " + pin + "'" +
                        probe_executable() + "' workerpools"),
            "worker p0=2\n");
}

// A partition-0 pool of 12 built on a worker after the fit (its variable
// set late), three threads past the cap: that worker raises the cap itself
// and holds one of the cap's worker places, so each step waits for one
// thread fewer. Waiting for all of them stalled half a minute at the first
// step and left the cap short of the pool.
TEST(ProcessSettings, CapRaisedOnAWorkerCountsThatWorker) {
  const std::string pin = on_two_cpus();
  if (pin.empty()) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EQ(run_command("env -u QUENLOR_DISABLE_MACRO_PARALLELISM -u QUENLOR_P0_DEDICATED_THREADS "
                        "-u QUENLOR_SPECULATIVE_P2_POOL_THREADS -u QUENLOR_TI_PARALLEL_THREADS "
                        "QUENLOR_COMPILE_THREADS=8 timeout 120 " + pin + "'" +
                        probe_executable() + "' workerpools 12"),
            "worker p0=12\n");
}

// A hit whose partition runs on oneTBB's only worker still gets its
// members: the worker thread works in the p2 pool itself instead of
// waiting for a pool worker that cannot come.
TEST(ProcessSettings, SpeculativeP2HitOnTheOnlyWorker) {
  const std::string pin = on_two_cpus();
  if (pin.empty()) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EQ(run_command("env -u QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE timeout 60 " + pin + "'" +
                        probe_executable() + "' p2hit"),
            "l2p=1 l1=0\n");
}

// The speculative p2 pool exists only for a valid non-zero count read
// untrimmed; its workers carry their full names; a later count reuses it.
TEST(ProcessSettings, SpeculativeP2PoolThreads) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "none\n"}, {"0", "none\n"}, {"-1", "none\n"}, {" 2", "none\n"},
      {"+", "none\n"},         {"two", "none\n"},
      {"+2", "width=2 quenlor-p2-spec-0 quenlor-p2-spec-1 same\n"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(run_probe("QUENLOR_SPECULATIVE_P2_POOL_THREADS", value, "p2pool"), expected)
        << value.value_or("<unset>");
  }
}

}  // namespace
