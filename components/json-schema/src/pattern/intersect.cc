// The product of two search automata, determinized on the fly.
//
// Each side of a product state is the set of NFA states carried into the
// current position (the pattern's start is added at every position, which is
// the "any text" before a search match) or "matched" (a search match stays a
// match whatever follows). Assertions look one character around the position,
// so a state also keeps the previous character's class (start of text, word
// character, line feed, other) and a closure is taken per class of the next
// character. Characters are explored by the representatives of the intervals
// on which every class of both patterns (and the assertions' classes) is
// constant, so the exploration is finite and exact.
//
// Sets are sorted vectors and states are numbered in breadth-first order, so
// the verdict and the work done never depend on hashing or addresses.
#include "pattern/intersect.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "pattern/search_program.h"

namespace quenlor::json_schema::pattern {
namespace {

// What an assertion sees on one side of a position.
struct Around {
  bool edge = false;  // the start (before) or end (after) of the text
  bool word = false;
  bool line_feed = false;
};

bool holds(AssertionKind kind, const Around& before, const Around& after) {
  switch (kind) {
    case AssertionKind::Start: return before.edge;
    case AssertionKind::End: return after.edge;
    case AssertionKind::StartLF: return before.edge || before.line_feed;
    case AssertionKind::EndLF: return after.edge || after.line_feed;
    case AssertionKind::WordUnicode: return before.word != after.word;
    case AssertionKind::WordUnicodeNegate: return before.word == after.word;
  }
  return false;
}

// Previous-character classes, as stored in a product state.
enum Context : std::uint8_t { kAtStart = 0, kAfterOther = 1, kAfterWord = 2, kAfterLineFeed = 3 };

Around before_of(std::uint8_t context) {
  return Around{context == kAtStart, context == kAfterWord, context == kAfterLineFeed};
}

// Which previous-character classes an assertion of either pattern tells
// apart; the others fold into kAfterOther so they do not split states.
struct Distinctions {
  bool line_feed = false;
  bool word = false;
};

Context context_of(std::uint32_t cp, const Distinctions& d) {
  if (d.line_feed && cp == '\n') return kAfterLineFeed;
  return d.word && unicode_word_class().contains(cp) ? kAfterWord : kAfterOther;
}

using StateList = std::vector<std::uint32_t>;  // sorted; kMatched alone means "matched"
constexpr std::uint32_t kMatched = 0xFFFFFFFFu;

bool is_matched(const StateList& s) { return s.size() == 1 && s[0] == kMatched; }

class Side {
 public:
  explicit Side(const SearchRegex::Program& prog) : prog_(prog), mark_(prog.insts.size(), 0) {}

  // The live states at a position: the closure of `carried` and the start.
  // Returns false when the closure reaches the match state.
  bool closure(const StateList& carried, const Around& before, const Around& after, StateList& live) {
    live.clear();
    ++generation_;
    stack_.assign(carried.begin(), carried.end());
    stack_.push_back(prog_.start);
    while (!stack_.empty()) {
      const std::uint32_t s = stack_.back();
      stack_.pop_back();
      if (mark_[s] == generation_) continue;
      mark_[s] = generation_;
      const ClosureStep step = closure_step(prog_.insts[s], stack_, [&](AssertionKind kind) {
        return holds(kind, before, after);
      });
      if (step == ClosureStep::kMatch) return false;
      if (step == ClosureStep::kConsumes) live.push_back(s);
    }
    return true;
  }

  // The states carried past `cp` from the live consuming states.
  StateList step(const StateList& live, std::uint32_t cp) const {
    StateList next;
    for (std::uint32_t s : live) {
      const Inst& inst = prog_.insts[s];
      if (consumes(prog_, inst, cp)) next.push_back(inst.out);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    return next;
  }

 private:
  const SearchRegex::Program& prog_;
  std::vector<std::uint32_t> mark_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> stack_;
};

// One code point per interval of constant behaviour, surrogates left out.
std::vector<std::uint32_t> representatives(const SearchRegex::Program& a, const SearchRegex::Program& b,
                                           Distinctions& d) {
  std::vector<std::uint32_t> cuts{0, 0xD800, 0xE000, kMaxCodePoint + 1};
  bool line_feed = false, word = false;
  auto add_range = [&](std::uint32_t lo, std::uint32_t hi) {
    cuts.push_back(lo);
    cuts.push_back(hi + 1);
  };
  for (const SearchRegex::Program* prog : {&a, &b}) {
    for (const Inst& inst : prog->insts) {
      if (inst.op == Op::Char) add_range(inst.arg, inst.arg);
      if (inst.op == Op::Assert) {
        const AssertionKind k = inst.assertion;
        line_feed = line_feed || k == AssertionKind::StartLF || k == AssertionKind::EndLF;
        word = word || k == AssertionKind::WordUnicode || k == AssertionKind::WordUnicodeNegate;
      }
    }
    for (const CharClass& cls : prog->classes) {
      for (const ClassRange& r : cls.ranges()) add_range(r.lo, r.hi);
    }
  }
  d = Distinctions{line_feed, word};
  if (line_feed || word) add_range('\n', '\n');
  if (word) {
    for (const ClassRange& r : unicode_word_class().ranges()) add_range(r.lo, r.hi);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::uint32_t> reps;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (cuts[i] >= 0xD800 && cuts[i] < 0xE000) continue;
    reps.push_back(cuts[i]);
  }
  return reps;
}

struct ProductState {
  StateList a;
  StateList b;
  std::uint8_t context = kAtStart;
  auto key() const { return std::tie(a, b, context); }
  bool operator<(const ProductState& other) const { return key() < other.key(); }
};

}  // namespace

Intersection search_intersection(const SearchRegex& a, const SearchRegex& b, std::uint64_t max_states) {
  const SearchRegex::Program& pa = a.program();
  const SearchRegex::Program& pb = b.program();
  Side side_a(pa), side_b(pb);
  Distinctions distinctions;
  const std::vector<std::uint32_t> reps = representatives(pa, pb, distinctions);

  std::map<ProductState, std::uint64_t> seen;
  std::deque<ProductState> queue;
  auto visit = [&](ProductState state) -> bool {
    if (seen.count(state)) return true;
    if (seen.size() >= max_states) return false;
    seen.emplace(state, seen.size());
    queue.push_back(std::move(state));
    return true;
  };
  if (!visit(ProductState{})) return Intersection::Undetermined;

  // A side's closure for one character after the position; "matched" stays.
  StateList live_a, live_b;
  auto advance = [](Side& side, const StateList& carried, const Around& before, const Around& after,
                    StateList& live) -> bool {
    if (is_matched(carried)) return false;
    return side.closure(carried, before, after, live);
  };
  const Around end{true, false, false};
  while (!queue.empty()) {
    const ProductState state = std::move(queue.front());
    queue.pop_front();
    const Around before = before_of(state.context);
    // The text may end here.
    const bool a_ends = !advance(side_a, state.a, before, end, live_a);
    const bool b_ends = !advance(side_b, state.b, before, end, live_b);
    if (a_ends && b_ends) return Intersection::NonEmpty;
    // Closures depend on the next character only through its context, so
    // they are taken once per context and stepped per representative.
    for (std::uint8_t next_context : {kAfterOther, kAfterWord, kAfterLineFeed}) {
      if ((next_context == kAfterWord && !distinctions.word) ||
          (next_context == kAfterLineFeed && !distinctions.line_feed)) {
        continue;
      }
      const Around after = before_of(next_context);
      StateList next_live_a, next_live_b;
      const bool a_matched = !advance(side_a, state.a, before, after, next_live_a);
      const bool b_matched = !advance(side_b, state.b, before, after, next_live_b);
      for (std::uint32_t cp : reps) {
        if (context_of(cp, distinctions) != next_context) continue;
        // A side matching before `cp` matches with `cp` next, a real witness.
        if (a_matched && b_matched) return Intersection::NonEmpty;
        ProductState next;
        next.a = a_matched ? StateList{kMatched} : side_a.step(next_live_a, cp);
        next.b = b_matched ? StateList{kMatched} : side_b.step(next_live_b, cp);
        next.context = next_context;
        if (!visit(std::move(next))) return Intersection::Undetermined;
      }
    }
  }
  return Intersection::Empty;
}

}  // namespace quenlor::json_schema::pattern
