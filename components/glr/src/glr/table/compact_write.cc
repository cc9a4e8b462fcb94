// Writer of the "GTC3" table container and its action-section forms.
#include <algorithm>
#include <cstring>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "glr/table/compact_format.h"
#include "glr/table/record_io.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::artifact_serde {

namespace {

using artifact_bytes::store_le_at;
using Bytes = std::vector<std::uint8_t>;

std::size_t pool_threads() { return static_cast<std::size_t>(std::max(1, fork_safe::max_concurrency())); }

template <typename A, typename B>
void join(bool parallel, A&& a, B&& b) {
  if (parallel) {
    fork_safe::parallel_invoke(a, b);
  } else {
    a();
    b();
  }
}

bool is_simple(const ActionRow& row) {
  if (row.form() == ActionRow::Form::Default) return false;
  for (const auto& [terminal, action] : row) {
    switch (action->kind()) {
      case Action::kShift:
      case Action::kReduce:
      case Action::kSplit:
      case Action::kAccept:
      case Action::kSkip:
        break;
      default:
        return false;
    }
  }
  return true;
}

void encode_simple_entry(base::RecordWriter& out, std::uint32_t terminal, const Action* action) {
  out.u32(terminal);
  switch (action->kind()) {
    case Action::kShift: {
      const auto* s = action->as<action::Shift>();
      out.u8(kTagShift);
      out.u32(s->target);
      out.u8(s->replace ? 1 : 0);
      break;
    }
    case Action::kReduce: {
      const auto* r = action->as<action::Reduce>();
      out.u8(kTagReduce);
      out.u32(r->lhs_nt);
      out.u32(r->pop_len);
      break;
    }
    case Action::kAccept:
      out.u8(kTagAccept);
      break;
    case Action::kSkip:
      out.u8(kTagSkip);
      break;
    case Action::kSplit: {
      const auto* s = action->as<action::Split>();
      std::uint8_t flags = 0;
      if (s->shift) flags |= s->shift->replace ? 3 : 1;
      if (s->accept) flags |= 4;
      out.u8(kTagSplit);
      out.u8(flags);
      if (s->shift) out.u32(s->shift->target);
      out.u32(static_cast<std::uint32_t>(s->reduces.size()));
      for (const ReducePair& p : s->reduces) {
        out.u32(p.lhs_nt);
        out.u32(p.pop_len);
      }
      break;
    }
    default:
      fail_internal_invariant("internal error: entered unreachable code: simple-action precheck rejected complex action");
  }
}

// Entries in the order the record form lists them, so that a loaded table
// writes the bytes it was read from.
void encode_simple_row(base::RecordWriter& out, const ActionRow& row) {
  out.u32(static_cast<std::uint32_t>(row.entry_count()));
  if (const ActionRow::Sparse* sparse = row.sparse()) {
    sparse->for_each_in_record_order(
        [&](const ActionRow::Sparse::Entry& e) { encode_simple_entry(out, e.first, &e.second); });
    return;
  }
  for (const auto& [terminal, action] : row) encode_simple_entry(out, terminal, action);
}

Bytes encode_chunked(const std::vector<ActionRow>& rows, const char* magic, std::size_t k, bool simple) {
  const std::size_t n = rows.size();
  const std::size_t chunks = std::max<std::size_t>(1, (n + k - 1) / k);
  std::vector<Bytes> payloads(chunks);
  fork_safe::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t begin = c * k;
    const std::size_t end = std::min(n, begin + k);
    base::RecordWriter out(payloads[c]);
    if (simple) {
      for (std::size_t i = begin; i < end; ++i) encode_simple_row(out, rows[i]);
    } else {
      out.u64(end - begin);
      for (std::size_t i = begin; i < end; ++i) rows[i].write_record(out);
    }
  });
  std::size_t total = 12 + 12 * chunks;
  for (const Bytes& p : payloads) total += p.size();
  Bytes section(total);
  std::memcpy(section.data(), magic, 4);
  store_le_at<std::uint32_t>(section.data() + 4, static_cast<std::uint32_t>(n));
  store_le_at<std::uint32_t>(section.data() + 8, static_cast<std::uint32_t>(chunks));
  std::size_t at = 12 + 12 * chunks;
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t rows_in = std::min(n, (c + 1) * k) - c * k;
    store_le_at<std::uint32_t>(section.data() + 12 + 12 * c, static_cast<std::uint32_t>(rows_in));
    store_le_at<std::uint64_t>(section.data() + 16 + 12 * c, payloads[c].size());
    if (!payloads[c].empty()) std::memcpy(section.data() + at, payloads[c].data(), payloads[c].size());
    at += payloads[c].size();
  }
  return section;
}

Bytes encode_goto(const GLRTable& table) {
  Bytes out;
  base::RecordWriter w(out);
  write_goto_rows(w, table.goto_);
  return out;
}

Bytes encode_advance(const std::vector<base::BitSet>& rows) {
  std::uint64_t bit_len = rows.empty() ? 0 : rows.front().len();
  if (bit_len > UINT32_MAX) fail_internal_invariant("GLR advance bitset width should fit u32");
  // Rows are numbered in order of first appearance, so the table's order
  // never reaches the bytes; it looks rows up in place rather than copying them.
  struct RowHash {
    std::size_t operator()(const base::BitSet* row) const { return absl::HashOf(*row); }
  };
  struct RowEq {
    bool operator()(const base::BitSet* a, const base::BitSet* b) const { return *a == *b; }
  };
  absl::flat_hash_map<const base::BitSet*, std::uint32_t, RowHash, RowEq> seen;
  std::vector<std::uint32_t> row_ids;
  std::vector<std::vector<std::uint32_t>> unique;
  row_ids.reserve(rows.size());
  for (const base::BitSet& row : rows) {
    auto [it, fresh] = seen.try_emplace(&row, static_cast<std::uint32_t>(unique.size()));
    if (fresh) unique.push_back(row.to_u32_vec());
    row_ids.push_back(it->second);
  }
  std::size_t size = 20 + 4 * row_ids.size();
  for (const auto& u : unique) size += 8 + 4 * u.size();
  Bytes out;
  out.reserve(size);
  base::RecordWriter w(out);
  w.u32(static_cast<std::uint32_t>(bit_len));
  record_io::write_u32_list(w, row_ids);
  w.u64(unique.size());
  for (const auto& u : unique) record_io::write_u32_list(w, u);
  return out;
}

// The eleven meta fields; the fourth is the rule list or the optional first rule.
void write_meta(base::RecordWriter& w, const GLRTable& table, std::span<const grammar::Rule> rules, bool inline_rules) {
  w.u32(table.num_states);
  w.u32(table.num_terminals);
  w.u32(table.num_rules);
  if (inline_rules) {
    w.u64(rules.size());
    for (const grammar::Rule& r : rules) record_io::write_rule(w, r);
  } else if (rules.empty()) {
    w.u8(0);
  } else {
    w.u8(1);
    record_io::write_rule(w, rules.front());
  }
  w.u64(table.nonterminal_display_names.size());
  for (const std::string& name : table.nonterminal_display_names) record_io::write_string(w, name);
  w.u32(static_cast<std::uint32_t>(table.construction));
  w.u32(static_cast<std::uint32_t>(table.admission_policy));
  record_io::write_table_tail(w, table);
}

Bytes encode_meta(const GLRTable& table, std::span<const grammar::Rule> rules) {
  Bytes out;
  if (rules.size() < kDeferredRulesThreshold) {
    base::RecordWriter w(out);
    write_meta(w, table, rules, true);
    return out;
  }
  if (rules.size() > UINT32_MAX) fail_internal_invariant("GLR rules serialization should succeed: rule count exceeds u32");
  Bytes block;
  Bytes record;
  join(
      pool_threads() > 1,
      [&] {
        base::RecordWriter w(block);
        w.u64(rules.size());
        for (const grammar::Rule& r : rules) record_io::write_rule(w, r);
      },
      [&] {
        base::RecordWriter w(record);
        write_meta(w, table, rules, false);
      });
  out.resize(24 + block.size() + record.size());
  std::memcpy(out.data(), kMetaDeferredMagic, 4);
  store_le_at<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(rules.size()));
  store_le_at<std::uint64_t>(out.data() + 8, block.size());
  store_le_at<std::uint64_t>(out.data() + 16, record.size());
  std::memcpy(out.data() + 24, block.data(), block.size());
  if (!record.empty()) std::memcpy(out.data() + 24 + block.size(), record.data(), record.size());
  return out;
}

Bytes to_compact_bytes_impl(const GLRTable& table, std::span<const grammar::Rule> rules) {
  Bytes sections[4];
  const bool parallel = table.num_states >= kParallelSectionStates && pool_threads() > 1;
  join(
      parallel,
      [&] {
        join(
            parallel, [&] { sections[0] = encode_action_rows(table.action); },
            [&] { sections[1] = encode_goto(table); });
      },
      [&] {
        join(
            parallel, [&] { sections[2] = encode_advance(table.advance); },
            [&] { sections[3] = encode_meta(table, rules); });
      });
  std::size_t total = kContainerHeader;
  for (const Bytes& s : sections) total += s.size();
  Bytes out(total);
  std::memcpy(out.data(), kContainerMagic, 4);
  std::size_t at = kContainerHeader;
  for (int i = 0; i < 4; ++i) {
    store_le_at<std::uint64_t>(out.data() + 4 + 8 * i, sections[i].size());
    if (!sections[i].empty()) std::memcpy(out.data() + at, sections[i].data(), sections[i].size());
    at += sections[i].size();
    Bytes().swap(sections[i]);
  }
  return out;
}

std::string rule_text(const grammar::Rule* rule) {
  if (rule == nullptr) return "None";
  std::string text = "Some(" + std::to_string(rule->lhs) + " ->";
  for (const grammar::Symbol& s : rule->rhs) text += (s.is_terminal() ? " t" : " n") + std::to_string(s.id);
  return text + ")";
}

thread_local bool external_serde = false;

}  // namespace

// The chunk layout follows the row count alone, cut as a pool of eight or more
// threads cuts it: the saved bytes never follow the width of the pool that
// saves, and artifacts written on such a pool keep theirs. The chunks are
// still encoded in parallel on whatever pool runs the call.
Bytes encode_action_rows(const std::vector<ActionRow>& rows) {
  const std::size_t n = rows.size();
  const bool any_indexed =
      std::any_of(rows.begin(), rows.end(), [](const ActionRow& r) { return r.form() == ActionRow::Form::Indexed; });
  const auto plain = [&] {
    Bytes out;
    base::RecordWriter w(out);
    write_action_rows(w, rows);
    return out;
  };
  if (!any_indexed && n < kChunkedRowThreshold) return plain();
  const std::size_t d = kMaxChunks;
  if (std::all_of(rows.begin(), rows.end(), is_simple)) {
    return encode_chunked(rows, kSimpleActionMagic, std::max<std::size_t>((n + d - 1) / d, 64), true);
  }
  if (n >= kGeneralChunkedRowThreshold) return encode_chunked(rows, kChunkedActionMagic, (n + d - 1) / d, false);
  return plain();
}

Bytes to_compact_bytes(const GLRTable& table) { return to_compact_bytes_impl(table, table.rules); }

Bytes to_compact_bytes_with_rules(const GLRTable& table, std::span<const grammar::Rule> rules) {
  if (rules.size() != table.num_rules) {
    fail_internal_invariant("retained GLR rule count: " + std::to_string(rules.size()) +
                            " != " + std::to_string(table.num_rules));
  }
  const grammar::Rule* given = rules.empty() ? nullptr : &rules.front();
  const grammar::Rule* own = table.rules.empty() ? nullptr : &table.rules.front();
  if ((given == nullptr) != (own == nullptr) || (given != nullptr && !(*given == *own))) {
    fail_internal_invariant("retained augmented GLR rule: " + rule_text(given) + " != " + rule_text(own));
  }
  return to_compact_bytes_impl(table, rules);
}

bool set_external_serde(bool enabled) { return std::exchange(external_serde, enabled); }
bool external_serde_enabled() { return external_serde; }

void serialize(const GLRTable& table, base::RecordWriter& out) {
  if (external_serde_enabled()) {
    out.u8(0);
    return;
  }
  table.write_plain(out);
}

}  // namespace quenlor::glr::artifact_serde
