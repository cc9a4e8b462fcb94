// The minimized DFA of a one-expression plan, and the process-wide table
// that keeps the small ones for the builds that ask for it.
//
// The dynamic road compiles many small grammars in one process, and their
// terminals (a JSON string, a number, white space) come back compile after
// compile. Such a DFA is a function of the expression and the settings, so a
// build whose settings allow it (the defaults; see Settings::use_kept_dfas)
// copies a kept DFA out instead of compiling it again. Every other build
// compiles as before and never reaches the table, not even to hash.
//
// Bounds: at most settings.kept_dfas.max_entries entries
// (QUENLOR_LEXER_KEPT_DFA_MAX_ENTRIES, 128 by default), each a key of at
// most kKeptKeyBytes by an estimate from node, byte and DFA-leaf counts and a
// DFA of at most kKeptDfaBytes: 224 KiB an entry, 28 MiB at worst by default.
// A build that keeps an entry first trims the table to its own bound; the
// least recently used leave first. Most expressions are seen once, so one is
// kept only when its hash missed before (among the latest kKeptMissRing misses).
// The table lives as long as the process.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <oneapi/tbb/task_group.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kKeptKeyBytes = std::size_t{128} << 10;
constexpr std::size_t kKeptDfaBytes = std::size_t{96} << 10;
constexpr std::size_t kKeptMissRing = 256;

std::size_t kept_dfa_bytes(const DFA& dfa) {
  return dfa.num_states() * sizeof(DFAState) + dfa.transition_count() * sizeof(CharTransition);
}

void mix_key_word(std::uint64_t& h, std::uint64_t word) { h = (std::rotl(h, 5) ^ word) * 0x517CC1B727220A95ULL; }

// The key's hash (equal expressions hash alike), or none as soon as the
// estimated size passes kKeptKeyBytes: the walk stops there, so a large
// expression costs no more than its first 128 KiB.
std::optional<std::uint64_t> kept_key_hash(const Expr& expr) {
  std::size_t bytes = 0;
  std::uint64_t h = 0;
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    bytes += sizeof(Expr) + 16;  // the node and its box
    mix_key_word(h, node->index());
    if (const auto* seq = node->as<Expr::U8Seq>()) {
      bytes += seq->bytes.size();
      if (bytes > kKeptKeyBytes) return std::nullopt;
      mix_key_word(h, seq->bytes.size());
      for (std::size_t i = 0; i < seq->bytes.size(); i += 8) {
        std::uint64_t packed = 0;
        std::memcpy(&packed, seq->bytes.data() + i, std::min<std::size_t>(8, seq->bytes.size() - i));
        mix_key_word(h, packed);
      }
    } else if (const auto* cls = node->as<Expr::U8Class>()) {
      for (int k = 0; k < 4; ++k) mix_key_word(h, cls->set.word(k));
    } else if (const auto* leaf = node->as<Expr::Dfa>()) {
      bytes += kept_dfa_bytes(*leaf->dfa);
      if (bytes > kKeptKeyBytes) return std::nullopt;
      mix_key_word(h, leaf->dfa->structural_hash());
    } else if (const auto* repeat = node->as<Expr::Repeat>()) {
      mix_key_word(h, repeat->min);
      mix_key_word(h, repeat->max.has_value() ? *repeat->max + 1 : 0);
    } else if (const auto* items = node->as<Expr::Seq>()) {
      mix_key_word(h, items->items.size());
    } else if (const auto* choice = node->as<Expr::Choice>()) {
      mix_key_word(h, choice->items.size());
    }
    if (bytes > kKeptKeyBytes) return std::nullopt;
    node->push_children(stack);
  }
  return h;
}

class KeptDfas {
 public:
  static KeptDfas& instance() {
    static KeptDfas* table = new KeptDfas();  // never destroyed: a compile may run at exit
    return *table;
  }

  std::shared_ptr<const DFA> find(std::uint64_t hash, const Expr& expr) {
    const std::lock_guard<fork_safe::Mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash != hash || !(it->expr == expr)) continue;
      // The newest entries sit at the back.
      std::rotate(it, std::next(it), entries_.end());
      return entries_.back().dfa;
    }
    return nullptr;
  }

  // Keeps the DFA if its hash missed before, in a table of at most
  // `max_entries` (at least one).
  void keep(std::uint64_t hash, const Expr& expr, const DFA& dfa, std::uint64_t max_entries) {
    if (kept_dfa_bytes(dfa) > kKeptDfaBytes) return;
    {
      const std::lock_guard<fork_safe::Mutex> lock(mutex_);
      if (std::find(missed_.begin(), missed_.end(), hash) == missed_.end()) {
        missed_[next_missed_] = hash;
        next_missed_ = (next_missed_ + 1) % missed_.size();
        return;
      }
    }
    auto kept = std::make_shared<const DFA>(dfa);
    const std::lock_guard<fork_safe::Mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.hash == hash && entry.expr == expr) return;  // another thread kept it first
    }
    const std::uint64_t room = max_entries - 1;
    if (entries_.size() > room) entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(room));
    entries_.push_back({hash, expr, std::move(kept)});
  }

 private:
  struct Entry {
    std::uint64_t hash;
    Expr expr;
    std::shared_ptr<const DFA> dfa;
  };

  fork_safe::Mutex mutex_;
  std::vector<Entry> entries_;
  // The hashes of the latest misses that were not kept.
  std::array<std::uint64_t, kKeptMissRing> missed_{};
  std::size_t next_missed_ = 0;
};

// Whether the calling task's group was cancelled (a forked child runs no
// oneTBB group).
bool group_cancelling() { return !fork_safe::in_forked_child() && tbb::is_current_task_group_canceling(); }

DFA minimized_single_expr_dfa(const Expr& expr, const Settings& settings) {
  const base::U8Set bytes = expr_u8set(expr);
  DFA dfa = compile_single_expr_dfa(expr, settings);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, bytes);
  // An embedded DFA taken over whole may bring groups of its own.
  if (dfa.num_groups() > 1) dfa.project_groups_in_place(1);
  return std::move(dfa).minimize_owned(settings.automata);
}

}  // namespace

DFA compile_single_expr_minimized_dfa(const Expr& expr, const Settings& settings) {
  if (!settings.kept_dfas.used) return minimized_single_expr_dfa(expr, settings);
  const std::optional<std::uint64_t> hash = kept_key_hash(expr);
  if (!hash) return minimized_single_expr_dfa(expr, settings);
  KeptDfas& table = KeptDfas::instance();
  if (std::shared_ptr<const DFA> kept = table.find(*hash, expr)) return *kept;
  DFA dfa = minimized_single_expr_dfa(expr, settings);
  // A cancelled group's loops stop early without an error, so a DFA built
  // under one may be half made; its build fails anyway, but the table would
  // hand it to later builds.
  if (!group_cancelling()) table.keep(*hash, expr, dfa, settings.kept_dfas.max_entries);
  return dfa;
}

}  // namespace quenlor::lexer
