// Reader of the "GTC3" table container and its action-section forms.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/glr/settings.h"
#include "glr/table/compact_format.h"
#include "glr/table/record_io.h"
#include "quenlor/glr/table/compact.h"

namespace quenlor::glr::artifact_serde {

namespace {

using artifact_bytes::load_le;
using ByteSpan = std::span<const std::uint8_t>;
using record_io::RecordError;
template <typename T>
using Result = Expected<T, std::string>;

Unexpected<std::string> fail(std::string message) { return Unexpected<std::string>(std::move(message)); }

bool has_magic(ByteSpan bytes, const char* magic) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// ---- action section ----

// Reads a simple chunk's payload, never past its end.
class ChunkCursor {
 public:
  ChunkCursor(ByteSpan section, std::size_t pos, std::size_t end) : bytes_(section), pos_(pos), end_(end) {}
  std::size_t left() const { return end_ - pos_; }
  std::uint32_t u32(const char* label) {
    if (pos_ > SIZE_MAX - 4) throw RecordError{std::string("overflowing ") + label + " offset"};
    if (pos_ + 4 > end_) throw RecordError{std::string("truncated ") + label + " u32"};
    const std::uint32_t v = load_le<std::uint32_t>(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::uint8_t u8(const char* missing) {
    if (pos_ >= end_) throw RecordError{missing};
    return bytes_[pos_++];
  }

 private:
  ByteSpan bytes_;
  std::size_t pos_;
  std::size_t end_;
};

Action read_simple_action(ChunkCursor& in) {
  const std::uint8_t tag = in.u8("truncated simple GLR action tag");
  switch (tag) {
    case kTagShift: {
      const std::uint32_t target = in.u32("simple GLR shift target");
      const std::uint8_t replace = in.u8("truncated simple GLR shift replace flag");
      if (replace > 1) throw RecordError{"invalid simple GLR shift replace flag"};
      return Action::shift(target, replace == 1);
    }
    case kTagReduce: {
      const std::uint32_t lhs = in.u32("simple GLR reduce nonterminal");
      return Action::reduce(lhs, in.u32("simple GLR reduce length"));
    }
    case kTagAccept:
      return Action::accept();
    case kTagSkip:
      return Action::skip();
    case kTagSplit: {
      const std::uint8_t flags = in.u8("truncated simple GLR split flags");
      if (flags > 7 || ((flags & 2) != 0 && (flags & 1) == 0)) throw RecordError{"invalid simple GLR split flags"};
      std::optional<ShiftTarget> shift;
      if ((flags & 1) != 0) shift = ShiftTarget{in.u32("simple GLR split target"), (flags & 2) != 0};
      const std::uint32_t count = in.u32("simple GLR split reduce count");
      std::vector<ReducePair> reduces;
      reduces.reserve(std::min<std::size_t>(count, in.left() / 8));
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t lhs = in.u32("simple GLR split nonterminal");
        reduces.push_back({lhs, in.u32("simple GLR split reduce length")});
      }
      return Action::split(shift, std::move(reduces), (flags & 4) != 0);
    }
    default:
      throw RecordError{"invalid simple GLR action tag"};
  }
}

struct Chunk {
  std::uint64_t rows;
  std::size_t start;
  std::size_t end;
};

std::vector<ActionRow> decode_simple_chunk(ByteSpan section, const Chunk& chunk) {
  ChunkCursor in(section, chunk.start, chunk.end);
  std::vector<ActionRow> rows;
  rows.reserve(std::min<std::size_t>(chunk.rows, in.left() / 4));
  for (std::uint64_t r = 0; r < chunk.rows; ++r) {
    const std::uint32_t n = in.u32("simple GLR action");
    std::vector<std::pair<std::uint32_t, Action>> entries;
    entries.reserve(std::min<std::size_t>(n, in.left() / 5));
    for (std::uint32_t e = 0; e < n; ++e) {
      const std::uint32_t terminal = in.u32("simple GLR action terminal");
      entries.emplace_back(terminal, read_simple_action(in));
    }
    ActionRow row = ActionRow::from_indexed_entries(std::move(entries));
    if (row.entry_count() < n) throw RecordError{"duplicate terminal in simple GLR action row"};
    rows.push_back(std::move(row));
  }
  if (in.left() != 0) throw RecordError{"trailing bytes in simple GLR action chunk"};
  return rows;
}

std::vector<ActionRow> decode_general_chunk(ByteSpan section, const Chunk& chunk) {
  base::RecordReader in(section.subspan(chunk.start, chunk.end - chunk.start));
  std::vector<ActionRow> rows = record_io::take(read_action_rows(in));
  if (rows.size() != chunk.rows) throw RecordError{"chunked GLR action row count mismatch"};
  return rows;
}

Result<std::vector<ActionRow>> decode_chunked(ByteSpan section, bool simple) {
  const std::string kind = simple ? "simple" : "chunked";
  const auto msg = [&](const char* head, const char* tail) { return head + kind + tail; };
  if (section.size() < 12) return fail(msg("truncated ", " GLR action header"));
  const std::uint32_t total_rows = load_le<std::uint32_t>(section.data() + 4);
  const std::uint32_t chunk_count = load_le<std::uint32_t>(section.data() + 8);
  if (chunk_count == 0 || chunk_count > std::max<std::uint32_t>(total_rows, 1)) {
    return fail(msg("invalid ", " GLR action chunk count"));
  }
  const std::uint64_t table_end = 12 + 12 * static_cast<std::uint64_t>(chunk_count);
  if (table_end > section.size()) return fail(msg("truncated ", " GLR action descriptors"));
  std::vector<Chunk> chunks;
  chunks.reserve(chunk_count);
  std::uint64_t row_total = 0;
  std::uint64_t cursor = table_end;
  for (std::uint32_t c = 0; c < chunk_count; ++c) {
    const std::uint32_t rows = load_le<std::uint32_t>(section.data() + 12 + 12 * std::size_t{c});
    const std::uint64_t len = load_le<std::uint64_t>(section.data() + 16 + 12 * std::size_t{c});
    if (rows == 0) return fail(msg("empty chunk in ", " GLR action section"));
    if (row_total > UINT64_MAX - rows) return fail(kind + " GLR action row count overflow");
    if (cursor > UINT64_MAX - len) return fail(kind + " GLR action payload overflow");
    const std::uint64_t end = cursor + len;
    if (end > section.size()) return fail(msg("truncated ", " GLR action payload"));
    row_total += rows;
    chunks.push_back({rows, static_cast<std::size_t>(cursor), static_cast<std::size_t>(end)});
    cursor = end;
  }
  if (row_total != total_rows || cursor != section.size()) {
    return fail("invalid " + kind + " GLR action row count or trailing bytes");
  }
  std::vector<std::optional<std::vector<ActionRow>>> decoded(chunks.size());
  std::vector<std::optional<std::string>> errors(chunks.size());
  std::atomic<bool> failed = false;
  fork_safe::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      decoded[c] = simple ? decode_simple_chunk(section, chunks[c]) : decode_general_chunk(section, chunks[c]);
    } catch (RecordError& e) {
      errors[c] = std::move(e.message);
      failed.store(true, std::memory_order_relaxed);
    }
  });
  // The first failing chunk in descriptor order among those that ran.
  for (std::optional<std::string>& e : errors) {
    if (e) return fail(std::move(*e));
  }
  std::vector<ActionRow> rows;
  rows.reserve(total_rows);
  for (auto& part : decoded) {
    for (ActionRow& row : *part) rows.push_back(std::move(row));
  }
  return rows;
}

// ---- meta and advance records ----

// The meta fields land in the table they describe; its rows come later.
using Meta = GLRTable;

struct CompactAdvance {
  std::uint32_t bit_len = 0;
  std::vector<std::uint32_t> row_ids;
  std::vector<std::vector<std::uint32_t>> unique_rows;
};

std::vector<grammar::Rule> read_rules(base::RecordReader& in) { return record_io::read_counted(in, record_io::read_rule); }

std::vector<std::string> read_names(base::RecordReader& in) {
  return record_io::read_counted(in, record_io::read_string);
}

void read_policies(base::RecordReader& in, Meta& m) {
  m.construction = static_cast<GlrTableConstruction>(record_io::read_variant(in, 3));
  m.admission_policy = static_cast<AdmissionPolicy>(record_io::read_variant(in, 2));
}

// CompactTableMeta (rules inline) or CompactTableMetaNoRules (optional first rule).
Meta read_meta(base::RecordReader& in, bool inline_rules) {
  Meta m;
  m.num_states = record_io::read_u32(in);
  m.num_terminals = record_io::read_u32(in);
  m.num_rules = record_io::read_u32(in);
  if (inline_rules) {
    m.rules = read_rules(in);
  } else if (record_io::read_option_tag(in)) {
    m.rules.push_back(record_io::read_rule(in));
  }
  m.nonterminal_display_names = read_names(in);
  read_policies(in, m);
  record_io::read_table_tail(in, m);
  return m;
}

CompactAdvance read_advance(base::RecordReader& in) {
  CompactAdvance a;
  a.bit_len = record_io::read_u32(in);
  a.row_ids = record_io::read_u32_list(in);
  const std::uint64_t count = record_io::read_u64(in);
  record_io::reserve_bounded(a.unique_rows, count);
  for (std::uint64_t i = 0; i < count; ++i) a.unique_rows.push_back(record_io::read_u32_list(in));
  return a;
}

struct MetaResult {
  Meta meta;
  std::optional<DeferredRuleBytes> deferred;
};

Result<MetaResult> decode_meta_deferred(ByteSpan section, const artifact_bytes::BackingRef& backing,
                                        std::uint64_t position) {
  if (!has_magic(section, kMetaDeferredMagic)) {
    base::RecordReader in(section);
    return record_io::catch_record_error([&] { return MetaResult{read_meta(in, true), std::nullopt}; });
  }
  if (section.size() < 24) return fail("truncated deferred GLR metadata header");
  const std::uint32_t rule_count = load_le<std::uint32_t>(section.data() + 4);
  const std::uint64_t rules_len = load_le<std::uint64_t>(section.data() + 8);
  const std::uint64_t meta_len = load_le<std::uint64_t>(section.data() + 16);
  if (rules_len > UINT64_MAX - 24) return fail("deferred GLR metadata rules overflow");
  const std::uint64_t meta_at = 24 + rules_len;
  if (meta_len > UINT64_MAX - meta_at) return fail("deferred GLR metadata payload overflow");
  if (meta_at + meta_len != section.size()) return fail("invalid deferred GLR metadata lengths");
  base::RecordReader in(section.subspan(static_cast<std::size_t>(meta_at)));
  Result<Meta> meta = record_io::catch_record_error([&] { return read_meta(in, false); });
  if (!meta) return fail(std::move(meta.error()));
  if (rule_count != meta->num_rules) return fail("deferred GLR metadata rule count mismatch");
  if ((rule_count != 0) != !meta->rules.empty()) return fail("deferred GLR metadata first-rule mismatch");
  const ByteSpan block = section.subspan(24, static_cast<std::size_t>(rules_len));
  if (backing == nullptr) {
    return MetaResult{std::move(*meta), DeferredRuleBytes::owned(std::vector<std::uint8_t>(block.begin(), block.end()))};
  }
  if (position > UINT64_MAX - 24) return fail("deferred GLR rules backing offset overflow");
  const std::uint64_t start = position + 24;
  if (start > UINT64_MAX - rules_len) return fail("deferred GLR rules backing range overflow");
  const std::uint64_t end = start + rules_len;
  if (end > backing->size() ||
      (rules_len != 0 && std::memcmp(backing->data() + start, block.data(), static_cast<std::size_t>(rules_len)) != 0)) {
    return fail("deferred GLR rules do not match artifact backing");
  }
  return MetaResult{std::move(*meta), DeferredRuleBytes::backed(backing, start, rules_len)};
}

// ---- assembly and range checks ----

Result<std::vector<base::BitSet>> into_rows(const CompactAdvance& a, std::uint32_t num_terminals,
                                            std::uint64_t max_advance_words) {
  std::vector<base::BitSet> rows;
  if (a.row_ids.empty() && a.unique_rows.empty()) return rows;
  if (a.bit_len < num_terminals) {
    return fail("compact GLR advance width " + std::to_string(a.bit_len) + " is smaller than " +
                std::to_string(num_terminals) + " terminals");
  }
  // Our writer uses one bit per terminal plus the end of input; anything
  // wider is corrupt and would only cost memory.
  if (static_cast<std::uint64_t>(a.bit_len) > std::uint64_t{num_terminals} + 1) {
    return fail("compact GLR advance width " + std::to_string(a.bit_len) + " exceeds " +
                std::to_string(num_terminals) + " terminals and the end of input");
  }
  // Shared rows come back as one set per state; bound what the copies may cost.
  const std::uint64_t words_per_row = (std::uint64_t{a.bit_len} + 63) / 64;
  if (words_per_row != 0 && a.row_ids.size() > max_advance_words / words_per_row) {
    return fail("compact GLR advance rows exceed QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS=" +
                std::to_string(max_advance_words) + " words: " + std::to_string(a.row_ids.size()) +
                " rows of width " + std::to_string(a.bit_len));
  }
  std::vector<base::BitSet> unique;
  unique.reserve(a.unique_rows.size());
  for (const std::vector<std::uint32_t>& ids : a.unique_rows) {
    for (std::uint32_t id : ids) {
      if (id >= a.bit_len) {
        return fail("compact GLR advance terminal " + std::to_string(id) + " is out of range for width " +
                    std::to_string(a.bit_len));
      }
    }
    unique.push_back(base::BitSet::from_sparse_u32(a.bit_len, ids));
  }
  rows.reserve(a.row_ids.size());
  for (std::uint32_t id : a.row_ids) {
    if (id >= unique.size()) return fail("invalid compact GLR advance row id");
    rows.push_back(unique[id]);
  }
  return rows;
}

// Values inside rows must stay below the table's counts before the parser may
// index with them; the first violation is named.
class RangeCheck {
 public:
  explicit RangeCheck(const GLRTable& t)
      : states_(t.num_states), terminals_(t.num_terminals), nonterminals_(t.nonterminal_display_names.size()) {}

  std::optional<std::string> error;

  void state(std::uint64_t s, const char* field) { below(s, states_, field, "states"); }
  void nonterminal(std::uint64_t n, const char* field) { below(n, nonterminals_, field, "nonterminals"); }
  void terminal_key(std::uint32_t t, const char* field) {
    if (t != kEndOfInput) below(t, terminals_, field, "terminals");
  }

  void action(const Action& a) {
    switch (a.kind()) {
      case Action::kShift:
        state(a.as<action::Shift>()->target, "shift target");
        break;
      case Action::kReduce:
        nonterminal(a.as<action::Reduce>()->lhs_nt, "reduce nonterminal");
        break;
      case Action::kSplit: {
        const auto* s = a.as<action::Split>();
        if (s->shift) state(s->shift->target, "split shift target");
        for (const ReducePair& p : s->reduces) nonterminal(p.lhs_nt, "split reduce nonterminal");
        break;
      }
      case Action::kStackShifts:
        for (const StackShift& s : a.as<action::StackShifts>()->shifts) {
          for (std::uint32_t p : s.pushes) state(p, "stack-shift state");
        }
        break;
      case Action::kGuardedStackShifts:
        for (const GuardedStackShift& s : a.as<action::GuardedStackShifts>()->shifts) {
          for (std::uint32_t p : s.pushes) state(p, "guarded stack-shift state");
          for (const StackShiftGuard& g : s.guards) {
            for (std::uint32_t p : g.states) state(p, "guard state");
          }
        }
        break;
      case Action::kReplaceShifts:
        for (std::uint32_t p : a.as<action::ReplaceShifts>()->list()) state(p, "replace-shift state");
        break;
      default:
        break;
    }
  }

  void row(const ActionRow& row) {
    if (const ActionRow::Default* d = row.default_form()) {
      if (d->num_terminals > terminals_) below(d->num_terminals, terminals_ + 1, "default row width", "terminals");
      action(d->default_action);
      for (const auto& [t, a] : d->exceptions) {
        terminal_key(t, "action row key");
        if (a) action(*a);
      }
      return;
    }
    if (const ActionRow::Indexed* ix = row.indexed()) {
      if (ix->slots.size() > terminals_) below(ix->slots.size(), terminals_ + 1, "indexed row width", "terminals");
    }
    for (const auto& [t, a] : row) {
      terminal_key(t, "action row key");
      action(*a);
    }
  }

  void rule(const grammar::Rule& r) {
    nonterminal(r.lhs, "rule nonterminal");
    for (const grammar::Symbol& s : r.rhs) {
      if (s.is_terminal()) {
        terminal_key(s.id, "rule terminal");
      } else {
        nonterminal(s.id, "rule nonterminal");
      }
    }
  }

 private:
  void below(std::uint64_t v, std::uint64_t bound, const char* field, const char* what) {
    if (error || v < bound) return;
    error = "compact GLR table " + std::string(field) + " " + std::to_string(v) + " is not below " +
            std::to_string(bound) + " " + what;
  }
  std::uint64_t states_;
  std::uint64_t terminals_;
  std::uint64_t nonterminals_;
};

std::optional<std::string> check_ranges(const GLRTable& t) {
  RangeCheck check(t);
  for (const ActionRow& row : t.action) {
    check.row(row);
    if (check.error) return check.error;
  }
  for (const GotoRow& row : t.goto_) {
    for (const auto& [nt, target] : row) {
      check.nonterminal(nt, "goto nonterminal");
      check.state(target.target, "goto target");
    }
  }
  for (const auto& [state, terminal] : t.forwarded_shifts) {
    check.state(state, "forwarded-shift state");
    check.terminal_key(terminal, "forwarded-shift terminal");
  }
  for (std::uint32_t c : t.control_terminals) check.terminal_key(c, "control terminal");
  for (std::uint32_t s : t.skip_terminals) check.terminal_key(s, "skip terminal");
  for (const auto& d : t.direct_regular_wide_frontiers) {
    check.state(d.source_state, "wide-frontier state");
    check.terminal_key(d.terminal, "wide-frontier terminal");
    for (std::uint32_t s : d.target_states) check.state(s, "wide-frontier target");
  }
  for (const grammar::Rule& r : t.rules) check.rule(r);
  return check.error;
}

Result<GLRTable> assemble_table(std::vector<ActionRow> action, std::vector<GotoRow> goto_rows,
                                const CompactAdvance& advance, Meta meta, bool deferred,
                                const StoredTableSettings& settings) {
  if ((!action.empty() && action.size() != meta.num_states) ||
      (!goto_rows.empty() && goto_rows.size() != meta.num_states)) {
    return fail("compact GLR table row count does not match num_states: action=" + std::to_string(action.size()) +
                " goto=" + std::to_string(goto_rows.size()) + " num_states=" + std::to_string(meta.num_states));
  }
  const std::size_t want_rules = deferred ? (meta.num_rules != 0 ? 1 : 0) : meta.num_rules;
  if (meta.rules.size() != want_rules) return fail("compact GLR table rule count does not match num_rules");
  Result<std::vector<base::BitSet>> rows = into_rows(advance, meta.num_terminals, settings.max_advance_words);
  if (!rows) return fail(std::move(rows.error()));
  if (!rows->empty() && rows->size() != meta.num_states) {
    return fail("compact GLR advance row count does not match num_states");
  }
  GLRTable t = std::move(meta);
  t.action = std::move(action);
  t.goto_ = std::move(goto_rows);
  t.advance = std::move(*rows);
  if (std::optional<std::string> error = check_ranges(t)) return fail(std::move(*error));
  return t;
}

// ---- container ----

Result<DecodedCompactTable> decode_plain_record(ByteSpan bytes, const StoredTableSettings& settings) {
  base::RecordReader in(bytes);
  struct Plain {
    std::vector<ActionRow> action;
    std::vector<GotoRow> goto_rows;
    CompactAdvance advance;
    Meta meta;
  };
  Result<Plain> plain = record_io::catch_record_error([&] {
    Plain p;
    p.action = record_io::take(read_action_rows(in));
    p.goto_rows = record_io::take(read_goto_rows(in));
    p.meta.num_states = record_io::read_u32(in);
    p.meta.num_terminals = record_io::read_u32(in);
    p.meta.num_rules = record_io::read_u32(in);
    p.meta.rules = read_rules(in);
    p.meta.nonterminal_display_names = read_names(in);
    read_policies(in, p.meta);
    p.advance = read_advance(in);
    record_io::read_table_tail(in, p.meta);
    return p;
  });
  if (!plain) return fail(std::move(plain.error()));
  Result<GLRTable> table = assemble_table(std::move(plain->action), std::move(plain->goto_rows), plain->advance,
                                          std::move(plain->meta), false, settings);
  if (!table) return fail(std::move(table.error()));
  return DecodedCompactTable{std::move(*table), std::nullopt};
}

std::uint64_t encoded_names_bytes(const std::vector<std::string>& names) {
  std::uint64_t n = 8;
  for (const std::string& s : names) n += 8 + s.size();
  return n;
}

std::string meta_shape_line(const MetaResult& m) {
  const Meta& meta = m.meta;
  std::uint64_t wide_bytes = 8;
  for (const auto& d : meta.direct_regular_wide_frontiers) wide_bytes += 16 + 4 * d.target_states.size();
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "[quenlor/profile][table_meta_shape] rules=%u deferred_rule_bytes=%zu names=%zu forwarded=%zu "
                "controls=%zu skips=%zu wide=%zu name_bytes=%" PRIu64 " forwarded_bytes=%zu control_bytes=%zu "
                "skip_bytes=%zu wide_bytes=%" PRIu64 "\n",
                meta.num_rules, m.deferred ? m.deferred->as_slice().size() : std::size_t{0}, meta.nonterminal_display_names.size(),
                meta.forwarded_shifts.size(), meta.control_terminals.size(), meta.skip_terminals.size(),
                meta.direct_regular_wide_frontiers.size(), encoded_names_bytes(meta.nonterminal_display_names),
                8 + 8 * meta.forwarded_shifts.size(), 8 + 4 * meta.control_terminals.size(),
                8 + 4 * meta.skip_terminals.size(), wide_bytes);
  return buf;
}

// Times one section's decode and prints its profile line when asked.
template <typename F>
auto timed(bool profile, const char* name, std::size_t bytes, F&& decode) {
  const auto start = std::chrono::steady_clock::now();
  auto result = decode();
  if (profile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string line;
    if constexpr (std::is_same_v<decltype(result), Result<MetaResult>>) {
      if (result) line = meta_shape_line(*result);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "[quenlor/profile][table_decode] name=%s ms=%.3f bytes=%zu\n", name, ms, bytes);
    line += buf;
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

Result<DecodedCompactTable> decode_impl(ByteSpan bytes, const artifact_bytes::BackingRef& backing,
                                        std::uint64_t offset, const StoredTableSettings& settings) {
  if (!has_magic(bytes, kContainerMagic) && !has_magic(bytes, kContainerMagicOld)) {
    return decode_plain_record(bytes, settings);
  }
  const bool profile = settings.profile_serialization;
  if (bytes.size() < kContainerHeader) return fail("truncated parallel GLR table header");
  std::uint64_t len[4];
  std::uint64_t total = kContainerHeader;
  for (int i = 0; i < 4; ++i) {
    len[i] = load_le<std::uint64_t>(bytes.data() + 4 + 8 * i);
    if (total > UINT64_MAX - len[i]) return fail("parallel GLR table section lengths overflow");
    total += len[i];
  }
  if (total != bytes.size()) return fail("invalid parallel GLR table section lengths");
  ByteSpan sec[4];
  std::size_t at = kContainerHeader;
  for (int i = 0; i < 4; ++i) {
    sec[i] = bytes.subspan(at, static_cast<std::size_t>(len[i]));
    at += sec[i].size();
  }
  const std::uint64_t meta_position = offset + kContainerHeader + len[0] + len[1] + len[2];

  std::optional<Result<std::vector<ActionRow>>> action;
  std::optional<Result<std::vector<GotoRow>>> goto_rows;
  std::optional<Result<CompactAdvance>> advance;
  std::optional<Result<MetaResult>> meta;
  const auto do_action = [&] { action = timed(profile, "action", sec[0].size(), [&] { return decode_action_rows(sec[0]); }); };
  const auto do_goto = [&] {
    goto_rows = timed(profile, "goto", sec[1].size(), [&] {
      base::RecordReader in(sec[1]);
      return read_goto_rows(in);
    });
  };
  const auto do_advance = [&] {
    advance = timed(profile, "advance", sec[2].size(), [&] {
      base::RecordReader in(sec[2]);
      return record_io::catch_record_error([&] { return read_advance(in); });
    });
  };
  const auto do_meta = [&] {
    meta = timed(profile, "meta", sec[3].size(), [&] { return decode_meta_deferred(sec[3], backing, meta_position); });
  };
  if (bytes.size() >= kParallelDecodeBytes && fork_safe::max_concurrency() != 1) {
    fork_safe::parallel_invoke([&] { fork_safe::parallel_invoke(do_action, do_goto); },
                         [&] { fork_safe::parallel_invoke(do_advance, do_meta); });
  } else {
    do_action();
    do_goto();
    do_advance();
    do_meta();
  }
  if (!*meta) return fail(std::move(meta->error()));
  if (!*action) return fail(std::move(action->error()));
  if (!*goto_rows) return fail(std::move(goto_rows->error()));
  if (!*advance) return fail(std::move(advance->error()));
  const bool deferred = (*meta)->deferred.has_value();
  Result<GLRTable> table = assemble_table(std::move(**action), std::move(**goto_rows), **advance,
                                          std::move((*meta)->meta), deferred, settings);
  if (!table) return fail(std::move(table.error()));
  return DecodedCompactTable{std::move(*table), std::move((*meta)->deferred)};
}

}  // namespace

std::optional<std::string> check_plain_table(const GLRTable& t) {
  if (t.action.size() != t.num_states || t.goto_.size() != t.num_states ||
      (!t.advance.empty() && t.advance.size() != t.num_states)) {
    return "GLR table row count does not match num_states";
  }
  if (t.rules.size() != t.num_rules) return "GLR table rule count does not match num_rules";
  for (const base::BitSet& row : t.advance) {
    if (row.len() < t.num_terminals || row.len() > std::uint64_t{t.num_terminals} + 1) {
      return "GLR table advance row width does not match num_terminals";
    }
  }
  return check_ranges(t);
}

Result<std::vector<ActionRow>> decode_action_rows(ByteSpan section) {
  const bool simple = has_magic(section, kSimpleActionMagic);
  if (simple || has_magic(section, kChunkedActionMagic)) return decode_chunked(section, simple);
  base::RecordReader in(section);
  return read_action_rows(in);
}

Result<DecodedCompactTable> from_compact_bytes_deferred(ByteSpan bytes) {
  return decode_impl(bytes, nullptr, 0, StoredTableSettings::read());
}

Result<DecodedCompactTable> from_compact_bytes_deferred_backed(ByteSpan bytes, artifact_bytes::BackingRef backing,
                                                               std::uint64_t offset) {
  if (offset > UINT64_MAX - bytes.size()) return fail("GLR table backing range overflow");
  if (backing == nullptr || offset + bytes.size() > backing->size()) {
    return fail("GLR table section is outside artifact backing");
  }
  if (bytes.data() != backing->data() + offset) return fail("GLR table section does not match artifact backing");
  return decode_impl(bytes, backing, offset, StoredTableSettings::read());
}

Result<GLRTable> deserialize(base::RecordReader& in) {
  if (!external_serde_enabled()) return GLRTable::read_plain(in);
  Result<std::uint8_t> byte = in.u8();
  if (!byte) return fail(std::move(byte.error()));
  if (*byte != 0) return fail("invalid external GLR table placeholder");
  return GLRTable();
}

// ---- deferred rules ----

struct DeferredRuleBytes::Shared {
  std::vector<std::uint8_t> owned;
  artifact_bytes::BackingRef backing;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  fork_safe::OnceValue<Result<std::vector<grammar::Rule>>> rules;
};

DeferredRuleBytes DeferredRuleBytes::owned(std::vector<std::uint8_t> bytes) {
  DeferredRuleBytes d;
  d.shared_ = std::make_shared<Shared>();
  d.shared_->len = bytes.size();
  d.shared_->owned = std::move(bytes);
  return d;
}

DeferredRuleBytes DeferredRuleBytes::backed(artifact_bytes::BackingRef backing, std::uint64_t start,
                                            std::uint64_t len) {
  DeferredRuleBytes d;
  d.shared_ = std::make_shared<Shared>();
  d.shared_->backing = std::move(backing);
  d.shared_->start = start;
  d.shared_->len = len;
  return d;
}

bool DeferredRuleBytes::is_backed() const { return shared_->backing != nullptr; }

ByteSpan DeferredRuleBytes::as_slice() const {
  if (shared_->backing == nullptr) return shared_->owned;
  return shared_->backing->bytes().subspan(static_cast<std::size_t>(shared_->start),
                                           static_cast<std::size_t>(shared_->len));
}

const Result<std::vector<grammar::Rule>>& DeferredRuleBytes::decoded() const {
  return shared_->rules.get_or_init([&] {
    base::RecordReader in(as_slice());
    return record_io::catch_record_error([&] { return read_rules(in); });
  });
}

Result<std::span<const grammar::Rule>> retained_table_rules(const GLRTable& table,
                                                            const std::optional<DeferredRuleBytes>& deferred) {
  if (!deferred) {
    if (table.rules.size() != table.num_rules) return fail("missing deferred GLR rules payload");
    return std::span<const grammar::Rule>(table.rules);
  }
  const Result<std::vector<grammar::Rule>>& rules = deferred->decoded();
  if (!rules) return fail(rules.error());
  if (rules->size() != table.num_rules) {
    return fail("deferred GLR rule count " + std::to_string(rules->size()) + " does not match num_rules " +
                std::to_string(table.num_rules));
  }
  if ((rules->empty() != table.rules.empty()) || (!rules->empty() && !(rules->front() == table.rules.front()))) {
    return fail("deferred GLR augmented start rule does not match the table");
  }
  RangeCheck check(table);
  for (const grammar::Rule& r : *rules) check.rule(r);
  if (check.error) return fail(std::move(*check.error));
  return std::span<const grammar::Rule>(*rules);
}

}  // namespace quenlor::glr::artifact_serde
