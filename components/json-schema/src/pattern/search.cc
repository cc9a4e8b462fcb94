// Unanchored search: a Thompson NFA over code points, run by simulation.
//
// Compilation walks the IR backwards from the match state: every node is
// compiled in front of the state that follows it, so no patch lists are
// needed. Counted repetitions are unrolled, which is where the state count can
// grow past what a pattern's length suggests; the count is checked as states
// are added, so an oversized pattern fails before it takes the memory.
//
// The simulation keeps the set of live states (each state at most once per
// position, which also ends empty loops such as (a*)*), restarts the pattern
// at every position for the unanchored search, and evaluates assertions with
// the code points on either side of the position. Time is O(text x states).
#include "pattern/search.h"

#include <algorithm>
#include <map>
#include <vector>

#include "pattern/search_program.h"
#include "pattern/utf8.h"
#include "json_schema/entry/switches.h"

namespace quenlor::json_schema::pattern {

namespace {

struct SizeLimit {};

class Compiler {
 public:
  explicit Compiler(std::uint64_t max_states) : max_states_(max_states) {}

  SearchRegex::Program compile(const Hir& hir) {
    const std::uint32_t match = emit({Op::Match});
    program_.start = compile(hir, match);
    return std::move(program_);
  }

 private:
  std::uint32_t emit(Inst inst) {
    if (program_.insts.size() >= max_states_) throw SizeLimit{};
    program_.insts.push_back(inst);
    return static_cast<std::uint32_t>(program_.insts.size() - 1);
  }

  std::uint32_t class_index(const CharClass& cls) {
    const auto [it, inserted] = class_ids_.try_emplace(&cls, static_cast<std::uint32_t>(program_.classes.size()));
    if (inserted) program_.classes.push_back(cls);
    return it->second;
  }

  // The entry state of `h` followed by the state `next`.
  std::uint32_t compile(const Hir& h, std::uint32_t next) {
    switch (h.kind()) {
      case HirKind::Empty:
        return next;
      case HirKind::Literal: {
        std::vector<std::uint32_t> cps;
        const std::string& bytes = h.literal_bytes();
        for (std::size_t i = 0; i < bytes.size();) {
          const auto d = utf8::decode(bytes, i);
          cps.push_back(d.cp);
          i += d.length;
        }
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) next = emit({Op::Char, {}, *it, next, 0});
        return next;
      }
      case HirKind::Class:
        return emit({Op::Class, {}, class_index(h.char_class()), next, 0});
      case HirKind::Assertion:
        return emit({Op::Assert, h.assertion_kind(), 0, next, 0});
      case HirKind::Capture:
        return compile(h.sub(), next);
      case HirKind::Concatenation:
        for (auto it = h.subs().rbegin(); it != h.subs().rend(); ++it) next = compile(*it, next);
        return next;
      case HirKind::Alternation: {
        if (h.subs().empty()) return emit({Op::Class, {}, class_index(empty_class_), next, 0});
        std::uint32_t entry = compile(h.subs().back(), next);
        for (auto it = std::next(h.subs().rbegin()); it != h.subs().rend(); ++it) {
          const std::uint32_t branch = compile(*it, next);
          entry = emit({Op::Split, {}, 0, branch, entry});
        }
        return entry;
      }
      case HirKind::Repetition: {
        std::uint32_t tail = next;
        if (!h.max()) {
          // A loop: split into the body (which returns to the split) or out.
          const std::uint32_t loop = emit({Op::Split, {}, 0, 0, next});
          program_.insts[loop].out = compile(h.sub(), loop);
          tail = loop;
        } else {
          for (std::uint32_t k = h.min(); k < *h.max(); ++k) {
            const std::uint32_t body = compile(h.sub(), tail);
            tail = emit({Op::Split, {}, 0, body, next});
          }
        }
        for (std::uint32_t k = 0; k < h.min(); ++k) tail = compile(h.sub(), tail);
        return tail;
      }
    }
    return next;
  }

  std::uint64_t max_states_;
  SearchRegex::Program program_;
  std::map<const CharClass*, std::uint32_t> class_ids_;
  CharClass empty_class_;
};

// Live states of one position, in insertion order.
class StateSet {
 public:
  explicit StateSet(std::size_t n) : sparse_(n), dense_(n) {}
  bool insert(std::uint32_t s) {
    if (contains(s)) return false;
    sparse_[s] = size_;
    dense_[size_++] = s;
    return true;
  }
  bool contains(std::uint32_t s) const { return sparse_[s] < size_ && dense_[sparse_[s]] == s; }
  void clear() { size_ = 0; }
  std::uint32_t size() const { return size_; }
  std::uint32_t operator[](std::uint32_t i) const { return dense_[i]; }

 private:
  std::vector<std::uint32_t> sparse_;
  std::vector<std::uint32_t> dense_;
  std::uint32_t size_ = 0;
};

bool is_word(std::uint32_t cp) { return cp != utf8::kInvalid && unicode_word_class().contains(cp); }

struct Position {
  bool at_start = false;
  bool at_end = false;
  std::uint32_t prev = utf8::kInvalid;
  std::uint32_t next = utf8::kInvalid;
};

bool holds_at(AssertionKind kind, const Position& at) {
  switch (kind) {
    case AssertionKind::Start: return at.at_start;
    case AssertionKind::End: return at.at_end;
    case AssertionKind::StartLF: return at.at_start || at.prev == '\n';
    case AssertionKind::EndLF: return at.at_end || at.next == '\n';
    case AssertionKind::WordUnicode: return is_word(at.prev) != is_word(at.next);
    case AssertionKind::WordUnicodeNegate: return is_word(at.prev) == is_word(at.next);
  }
  return false;
}

}  // namespace

Expected<SearchRegex, std::string> SearchRegex::compile(std::string_view pattern, std::uint64_t max_nesting) {
  auto hir = parse_pattern(pattern, max_nesting);
  if (!hir) return Unexpected(std::move(hir).error());
  return compile(*hir);
}

Expected<SearchRegex, std::string> SearchRegex::compile(const Hir& hir) { return compile(hir, max_nfa_states()); }

Expected<SearchRegex, std::string> SearchRegex::compile(const Hir& hir, std::uint64_t max_states) {
  try {
    return SearchRegex(std::make_shared<const Program>(Compiler(max_states).compile(hir)));
  } catch (SizeLimit&) {
    return Unexpected("Compiled regex exceeds size limit of " + std::to_string(max_states) + " NFA states (" +
                      kMaxNfaStatesVariable + ")");
  }
}

std::size_t SearchRegex::state_count() const { return program_->insts.size(); }

bool SearchRegex::is_match(std::string_view text) const {
  const Program& prog = *program_;
  const std::size_t n = prog.insts.size();
  StateSet live(n);
  std::vector<std::uint32_t> seeds;
  std::vector<std::uint32_t> stack;
  Position at;
  const auto holds = [&](AssertionKind kind) { return holds_at(kind, at); };
  std::size_t pos = 0;
  for (;;) {
    at.at_start = pos == 0;
    at.at_end = pos == text.size();
    const utf8::Decoded here = at.at_end ? utf8::Decoded{utf8::kInvalid, 0} : utf8::decode(text, pos);
    at.next = here.cp;
    // Closure of the carried states and of a fresh start here.
    live.clear();
    seeds.push_back(prog.start);
    for (std::uint32_t seed : seeds) {
      stack.push_back(seed);
      while (!stack.empty()) {
        const std::uint32_t s = stack.back();
        stack.pop_back();
        if (!live.insert(s)) continue;
        if (closure_step(prog.insts[s], stack, holds) == ClosureStep::kMatch) return true;
      }
    }
    if (at.at_end) return false;
    seeds.clear();
    for (std::uint32_t i = 0; i < live.size(); ++i) {
      const Inst& inst = prog.insts[live[i]];
      if (consumes(prog, inst, here.cp)) seeds.push_back(inst.out);
    }
    at.prev = here.cp;
    pos += here.length;
  }
}

}  // namespace quenlor::json_schema::pattern
