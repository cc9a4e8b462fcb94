// The speculative p2 road (see the header). The call owns the witness and
// the worker's slot; the slot joins the worker when it goes out of scope, so
// no path out of the call, an exception included, leaves the worker running
// against inputs that are gone.
#include "quenlor/terminal_dwa/speculative_p2.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "report_text.h"

namespace quenlor::terminal_dwa {
namespace {

std::optional<std::vector<std::uint8_t>> witness_copy(SpeculativeWitness* witness) {
  if (witness == nullptr) return std::nullopt;
  std::lock_guard lock(witness->mutex);
  return witness->mask;
}

// The worker's thread and what it hands back: its result once sent, or the
// exception that ended it.
struct WorkerSlot {
  std::thread thread;
  std::optional<PartitionTerminalDwas> result;
  bool sent = false;
  std::exception_ptr error;

  void join() {
    if (thread.joinable()) thread.join();
  }
  ~WorkerSlot() { join(); }
};

// The inputs of a build of the caller's partition without the speculative
// hooks and the caller's own precomputed lengths.
PartitionBuildInputs plain_inputs(const PartitionBuildInputs& in) {
  PartitionBuildInputs out = in;
  out.precomputed_lengths.reset();
  out.probe = nullptr;
  out.witness = nullptr;
  out.speculative = false;
  out.map_only = false;
  return out;
}

// A lists-only token map is compared spelled out, `token_ids` long, on a
// copy of its family (the candidate is the build's own result); the others
// are compared as they are.
void compare_family(const char* family, const std::optional<LocalIdMapTerminalDwa>& baseline,
                    const std::optional<LocalIdMapTerminalDwa>& candidate, std::size_t token_ids) {
  if (!baseline && !candidate) return;
  if (baseline.has_value() != candidate.has_value()) {
    fail_internal_invariant(std::string("speculative p2 ") + family + " family presence differed");
  }
  const auto spelled = [&](const LocalIdMapTerminalDwa& dwa) -> std::optional<LocalIdMapTerminalDwa> {
    if (!dwa.id_map.vocab_tokens.lists_only()) return std::nullopt;
    LocalIdMapTerminalDwa copy = dwa;
    copy.id_map.vocab_tokens.spell_out_forward(token_ids);
    return copy;
  };
  const std::optional<LocalIdMapTerminalDwa> spelled_baseline = spelled(*baseline);
  const std::optional<LocalIdMapTerminalDwa> spelled_candidate = spelled(*candidate);
  if (const auto mismatch = terminal_dwa_equivalence::compare(spelled_baseline ? *spelled_baseline : *baseline,
                                                              spelled_candidate ? *spelled_candidate : *candidate)) {
    fail_internal_invariant(std::string("speculative p2 ") + family + " mismatch: " + mismatch->display());
  }
}

double critical_sum(const TerminalDwaPhaseProfile& p) { return p.id_map_ms + p.terminal_dwa_ms + p.compact_ms; }

}  // namespace

bool speculative_p2_hit(SpeculativeWitness* witness, std::span<const std::uint8_t> l2p_mask,
                        std::span<const std::uint32_t> l2p_ids, bool profile) {
  const std::optional<std::vector<std::uint8_t>> mask = witness_copy(witness);
  const bool hit = mask && mask->size() == l2p_mask.size() && std::equal(mask->begin(), mask->end(), l2p_mask.begin());
  if (profile) {
    std::string seen = "None";
    if (mask) {
      std::vector<std::uint32_t> ids;
      for (std::size_t t = 0; t < mask->size(); ++t) {
        if ((*mask)[t] != 0) ids.push_back(static_cast<std::uint32_t>(t));
      }
      seen = "Some(" + id_list(ids) + ")";
    }
    std::fprintf(stderr, "[quenlor/profile][speculative_p2_mask] hit=%s exact=%s witness=%s\n",
                 hit ? "true" : "false", id_list(l2p_ids).c_str(), seen.c_str());
  }
  return hit;
}

std::optional<PartitionTerminalDwas> build_partition_speculative_p2(const PartitionBuildInputs& in,
                                                                    const PartitionBuildSettings& settings,
                                                                    const SpeculativeExactRun* exact_run) {
  const std::uint32_t T = in.num_terminals;
  SpeculativeWitness witness;
  WorkerSlot worker;  // declared after the witness: joined before it goes

  const auto start_worker = [&](std::vector<std::uint8_t> lengths) {
    try {
      worker.thread = std::thread([&in, &settings, &worker, lengths = std::move(lengths)] {
        try {
          PartitionBuildInputs inputs = plain_inputs(in);
          inputs.precomputed_lengths = std::span<const std::uint8_t>(lengths);
          const auto build = [&] { return build_partition_id_map_and_terminal_dwa_impl(inputs, settings); };
          std::optional<PartitionTerminalDwas> built;
          if (tbb::task_arena* pool = speculative_p2_pool()) {
            // Executed, not enqueued: this thread takes a free slot and works
            // too, so the build needs no pool worker to be free. The
            // partition's own thread waits for this one, and where oneTBB
            // has a single worker that wait would otherwise hold the only
            // thread the pool could get.
            pool->execute([&] { built = build(); });
          } else {
            built = build();
          }
          worker.result = std::move(built);
          worker.sent = true;
        } catch (...) {
          worker.error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      fail_internal_invariant("failed to spawn thread");
    }
  };

  const TerminalPathProbe probe = [&](const base::BitSet& proved) {
    if (proved.is_empty()) return;
    std::vector<std::uint8_t> mask(T, 0);
    bool any = false;
    for (std::uint64_t m : proved.iter_ones()) {
      if (m >= T) continue;
      if (!in.restricted_mask || (m < in.restricted_mask->size() && (*in.restricted_mask)[m] != 0)) {
        mask[m] = 1;
        any = true;
      }
    }
    if (!any) return;
    {
      std::lock_guard lock(witness.mutex);
      if (witness.mask) return;  // only the first witness starts a worker
      witness.mask = mask;
    }
    for (std::uint8_t& flag : mask) flag = flag != 0 ? 2 : 0;
    start_worker(std::move(mask));
  };

  PartitionBuildInputs exact_inputs = plain_inputs(in);
  exact_inputs.probe = &probe;
  exact_inputs.witness = &witness;
  exact_inputs.speculative = true;
  bool hit = false;
  std::optional<PartitionTerminalDwas> result =
      exact_run != nullptr ? (*exact_run)(exact_inputs, &hit)
                           : build_partition_id_map_and_terminal_dwa_impl(exact_inputs, settings, nullptr, &hit);
  const bool profile = settings.room.compile_profile_enabled;
  if (hit) {
    worker.join();
    if (worker.error) std::rethrow_exception(worker.error);
    if (!worker.sent) fail_internal_invariant("speculative p2 L2P worker ended without a result");
    if (!worker.result) fail_internal_invariant("witnessed p2 L2P mask produced no terminal DWA");
    if (!result) fail_internal_invariant("exact p2 L1 branch vanished during speculative hit");
    result->l2p = std::move(worker.result->l2p);
    result->split_l1 = std::move(worker.result->split_l1);
    result->split_l1_token_ids = worker.result->split_l1_token_ids;
    if (critical_sum(worker.result->profile) > critical_sum(result->profile)) result->profile = worker.result->profile;
    worker.result.reset();
  }
  if (profile) std::fprintf(stderr, "[quenlor/profile][speculative_p2_l2p] hit=%s\n", hit ? "true" : "false");

  if (settings.room.speculative_p2_strict_reference) {
    const std::optional<PartitionTerminalDwas> baseline =
        build_partition_id_map_and_terminal_dwa_impl(plain_inputs(in), settings);
    // A partition that builds nothing on both roads agrees: its tokens touch
    // no terminal, and the family build skips it either way.
    if (baseline || result) {
      if (!baseline) fail_internal_invariant("strict speculative p2 baseline vanished");
      if (!result) fail_internal_invariant("strict speculative p2 candidate vanished");
      compare_family("l1", baseline->l1, result->l1, baseline->l1_token_ids);
      compare_family("l2p", baseline->l2p, result->l2p, 0);
      compare_family("l2p_single_l1", baseline->split_l1, result->split_l1, baseline->split_l1_token_ids);
    }
    std::fprintf(stderr, "[quenlor/profile][speculative_p2_strict_reference] differs=false\n");
  }

  worker.join();
  if (worker.error) std::rethrow_exception(worker.error);
  return result;
}

}  // namespace quenlor::terminal_dwa
