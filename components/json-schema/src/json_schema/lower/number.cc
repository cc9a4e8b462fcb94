// Number and integer schemas: bounds become the range expressions of
// `import/numeric_range`, divisors become patterns (powers of ten and
// fractions), literal lists (small bounded intervals) or a remainder
// automaton (other integral divisors up to 4096), intersected with the range
// when both are present. Bounded plain integers reuse the document's shared
// atoms when the atoms tile their interval.
//
// Every error here is a bare message: the caller decides whether a location
// belongs in front of it.
#include "json_schema/lower/number.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "import/numeric_range.h"
#include "json_schema/lower/lower.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using i128 = __int128;

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kRemainderStateBudget = 4096;

// `v` integral; the nearest signed 64-bit value.
i128 clamp_integral(double v) {
  if (v >= kTwo63) return kMax;
  if (v < -kTwo63) return kMin;
  return static_cast<std::int64_t>(v);
}

std::int64_t clamp(i128 v) { return v > kMax ? kMax : (v < kMin ? kMin : static_cast<std::int64_t>(v)); }

std::string to_text(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                         : static_cast<unsigned __int128>(v);
  std::string out;
  while (magnitude > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + out : out;
}

// The texts of integer `v`: zero also as "-0", which equals it.
void push_integer_literal(std::vector<G>& literals, i128 v) {
  literals.push_back(lit(to_text(v)));
  if (v == 0) literals.push_back(lit("-0"));
}

bool is_whole(double m) { return std::isfinite(m) && m == std::floor(m); }

// Whether integer i is a multiple of m (fractional divisors within 1e-9).
bool is_multiple(std::int64_t i, double m) {
  if (!(m > 0) || !std::isfinite(m)) return false;
  if (is_whole(m)) {
    if (m >= kTwo64) return i == 0;
    const std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return magnitude % static_cast<std::uint64_t>(m) == 0;
  }
  const double q = static_cast<double>(i) / m;
  return std::fabs(q - std::round(q)) < 1e-9;
}

Unexpected<LowerError> number_error(std::string message) {
  return Unexpected(LowerError{SchemaImportError(std::move(message)), false});
}

// Whether every atom that meets lo..hi lies inside it.
bool atoms_tile(const std::vector<SharedIntegerAtom>& atoms, const IntegerBounds& b) {
  if (atoms.empty()) return false;
  for (const SharedIntegerAtom& atom : atoms) {
    if (b.lo && b.hi) {
      const bool below = atom.upper && *atom.upper < *b.lo;
      const bool above = atom.lower && *atom.lower > *b.hi;
      if (!below && !above && !(atom.lower && atom.upper && *atom.lower >= *b.lo && *atom.upper <= *b.hi)) {
        return false;
      }
    } else if (b.hi) {
      if ((!atom.lower || *atom.lower <= *b.hi) && !(atom.upper && *atom.upper <= *b.hi)) return false;
    } else if (b.lo) {
      if ((!atom.upper || *atom.upper >= *b.lo) && !(atom.lower && *atom.lower >= *b.lo)) return false;
    }
  }
  return true;
}

}  // namespace

IntegerBounds integer_bounds(const NumberSchema& n) {
  IntegerBounds b;
  if (n.minimum && std::isfinite(*n.minimum)) {
    b.lo = n.exclusive_minimum ? clamp(clamp_integral(std::floor(*n.minimum)) + 1)
                               : clamp(clamp_integral(std::ceil(*n.minimum)));
  }
  if (n.maximum && std::isfinite(*n.maximum)) {
    b.hi = n.exclusive_maximum ? clamp(clamp_integral(std::ceil(*n.maximum)) - 1)
                               : clamp(clamp_integral(std::floor(*n.maximum)));
  }
  return b;
}

void collect_plain_integer_range_cuts(const Schema& root, std::set<std::int64_t>& cuts, bool& usable) {
  walk_schema_assertions(root, /*follow_names_and_not=*/true, [&](const SchemaAssertions& a) {
    if (!a.types || !a.number || (a.number->multiple_of && *a.number->multiple_of != 1.0)) return;
    const auto& types = *a.types;
    const bool integer = std::find(types.begin(), types.end(), SchemaType::Integer) != types.end();
    const bool number = std::find(types.begin(), types.end(), SchemaType::Number) != types.end();
    if (!integer || number) return;
    const IntegerBounds b = integer_bounds(*a.number);
    if ((b.lo && *b.lo == kMin) || (b.hi && *b.hi == kMax)) {
      usable = false;
    } else {
      if (b.lo) cuts.insert(*b.lo);
      if (b.hi) cuts.insert(*b.hi + 1);
    }
  });
}

std::vector<SharedIntegerAtom> collect_shared_integer_atoms(const SchemaDocument& document) {
  std::set<std::int64_t> cuts;
  bool usable = true;
  collect_plain_integer_range_cuts(document.root, cuts, usable);
  for (const SchemaDefinition& d : document.definitions) collect_plain_integer_range_cuts(d.schema, cuts, usable);
  for (const SchemaDefinition& d : document.ref_targets) collect_plain_integer_range_cuts(d.schema, cuts, usable);
  std::vector<SharedIntegerAtom> atoms;
  if (!usable || cuts.empty()) return atoms;
  auto add = [&](std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
    atoms.push_back({lower, upper, "JSON_INTEGER_ATOM_" + std::to_string(atoms.size())});
  };
  const std::vector<std::int64_t> c(cuts.begin(), cuts.end());
  if (c.front() != kMin) add(std::nullopt, c.front() - 1);
  for (std::size_t i = 0; i + 1 < c.size(); ++i) add(c[i], c[i + 1] - 1);
  add(c.back(), std::nullopt);
  return atoms;
}

Expected<G, std::string> integer_modulo_expr(std::uint64_t m) {
  if (m == 0 || m > kRemainderStateBudget) {
    return Unexpected("integer multipleOf=" + std::to_string(m) + " exceeds the exact remainder-state budget of " +
                      std::to_string(kRemainderStateBudget) + "; supply finite bounds or a supported compact divisor");
  }
  grammar::ExprNfaBuilder builder;
  const grammar::fa::StateId start = 0;
  const grammar::fa::StateId minus = builder.add_state();
  const grammar::fa::StateId zero = builder.add_state();
  std::vector<grammar::fa::StateId> remainder(m);
  for (std::uint64_t r = 0; r < m; ++r) remainder[r] = builder.add_state();
  std::uint32_t digit[10];
  for (int d = 0; d < 10; ++d) digit[d] = builder.add_symbol(G::literal(std::string(1, static_cast<char>('0' + d))));
  builder.add_transition(start, G::literal("-"), minus);
  for (grammar::fa::StateId from : {start, minus}) {
    builder.add_labeled_transition(from, digit[0], zero);
    for (int d = 1; d < 10; ++d) builder.add_labeled_transition(from, digit[d], remainder[d % m]);
  }
  for (std::uint64_t r = 0; r < m; ++r) {
    for (int d = 0; d < 10; ++d) builder.add_labeled_transition(remainder[r], digit[d], remainder[(10 * r + d) % m]);
  }
  builder.nfa().states[zero].is_accepting = true;
  builder.nfa().states[remainder[0]].is_accepting = true;

  auto [nfa, symbols] = std::move(builder).into_nfa_and_symbols();
  std::vector<lexer::Expr> labels;
  labels.reserve(symbols.size());
  for (const G& symbol : symbols) {
    const auto* literal = symbol.as<G::Literal>();
    QUENLOR_INVARIANT(literal != nullptr,
                      "internal error: entered unreachable code: the remainder automaton uses literal-byte labels only");
    labels.push_back(lexer::Expr::u8seq(literal->bytes));
  }
  auto dfa = grammar::compile_expression_labeled_nfa(nfa, labels);
  if (!dfa) return Unexpected(std::move(dfa).error());
  return G::lexer_dfa(std::move(*dfa));
}

std::optional<std::string> power_of_ten_multiple_regex(bool integer, double m) {
  if (!is_whole(m) || m < 1 || m >= kTwo64) return std::nullopt;
  const std::string sign = integer ? "-?" : "";
  std::uint64_t k = static_cast<std::uint64_t>(m);
  std::size_t zeros = 0;
  while (k % 10 == 0) {
    k /= 10;
    ++zeros;
  }
  if (k != 1) return std::nullopt;
  return sign + "(0|[1-9][0-9]*" + std::string(zeros, '0') + ")";
}

std::optional<std::string> decimal_multiple_regex(double m) {
  if (!(m > 0) || !std::isfinite(m) || is_whole(m)) return std::nullopt;
  const std::string s = decimal_text(m);
  if (s.find_first_of("eE") != std::string::npos) return std::nullopt;
  if (s.find('.') != 1 || s[0] != '0') return std::nullopt;
  const std::string fraction = s.substr(2);
  if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t k = fraction.size();
  if (k > 19) return std::nullopt;  // 10^k past 64 bits
  std::uint64_t scale = 1;
  for (std::size_t i = 0; i < k; ++i) scale *= 10;
  const std::uint64_t num = std::stoull(fraction);
  if (num == 0 || num >= scale || scale % num != 0) return std::nullopt;
  std::string body;
  if (num == 1) {
    body = k == 1 ? "[0-9]" : "[0-9]{1," + std::to_string(k) + "}";
  } else {
    if (k > 3) return std::nullopt;
    std::set<std::string> texts;
    for (std::uint64_t t = 0; t < scale; t += num) {
      std::string text = std::to_string(t);
      text.insert(0, k - text.size(), '0');
      while (!text.empty() && text.back() == '0') text.pop_back();
      texts.insert(text.empty() ? "0" : text);
    }
    for (const std::string& text : texts) {
      if (!body.empty()) body += '|';
      body += decimal_fraction_prefix_regex(text, static_cast<unsigned>(k));
    }
  }
  return "(?:0|[1-9][0-9]*)(?:\\.(?:" + body + "))?";
}

std::string decimal_fraction_prefix_regex(const std::string& text, unsigned width) {
  if (text.size() >= width) return text;
  if (text == "0") return "0{1," + std::to_string(width) + "}";
  return text + "0{0," + std::to_string(width - text.size()) + "}";
}

std::optional<G> bounded_integer_multiple_choice(std::int64_t lo, std::int64_t hi, bool integer, double m) {
  if (!integer || !is_whole(m) || m < 1 || m >= kTwo64) return std::nullopt;
  const i128 step = static_cast<i128>(static_cast<std::uint64_t>(m));
  i128 first = (static_cast<i128>(lo) / step) * step;
  if (first < lo) first += step;
  if (first > hi) return G::choice({});
  const i128 count = (hi - first) / step + 1;
  if (count > 2048) return std::nullopt;
  std::vector<G> literals;
  for (i128 i = 0; i < count; ++i) push_integer_literal(literals, first + i * step);
  return choice(std::move(literals));
}

LowerResult<G> Lowerer::lower_number(const NumberSchema& n) {
  if (!n.integer) {
    std::optional<std::string> range;
    if (n.minimum || n.maximum) {
      auto rx = rx_float_range(n.minimum, n.maximum, !n.exclusive_minimum, !n.exclusive_maximum);
      if (!rx) return number_error(std::move(rx).error());
      range = std::move(*rx);
    }
    if (!n.multiple_of) return range ? G::regex(std::move(*range)) : r("JSON_NUMBER");
    const double m = *n.multiple_of;
    auto pattern = power_of_ten_multiple_regex(false, m);
    if (!pattern) pattern = decimal_multiple_regex(m);
    if (!pattern) {
      return number_error("multipleOf=" + decimal_text(m) +
                          " for non-integer numbers is unsupported in the simple importer");
    }
    // The multiples are signed: -1.5 is a multiple of 0.5 as 1.5 is. The
    // patterns spell the magnitude; a range narrows the sign.
    std::string signed_pattern = "-?" + *pattern;
    if (!range) return G::regex(std::move(signed_pattern));
    return G::intersect(G::regex(std::move(signed_pattern)), G::regex(std::move(*range)));
  }

  IntegerBounds b = integer_bounds(n);
  if (config().compat_mode == JsonStringCompatMode::Llguidance && n.multiple_of && b.lo && b.hi && *b.lo < 0 &&
      *b.hi >= 0) {
    b.lo = 0;
  }
  if (b.lo && b.hi && *b.lo > *b.hi) return G::choice({});

  auto within_range = [&](G pattern) -> LowerResult<G> {
    if (!b.lo && !b.hi) return pattern;
    auto range = rx_int_range(b.lo, b.hi);
    if (!range) return number_error(std::move(range).error());
    return G::intersect(std::move(pattern), G::regex(std::move(*range)));
  };

  if (n.multiple_of && *n.multiple_of != 1.0) {
    const double m = *n.multiple_of;
    if (b.lo && b.hi) {
      if (static_cast<i128>(*b.hi) - *b.lo <= 512) {
        std::vector<G> literals;
        for (i128 i = *b.lo; i <= *b.hi; ++i) {
          if (is_multiple(static_cast<std::int64_t>(i), m)) push_integer_literal(literals, i);
        }
        return choice(std::move(literals));
      }
      if (auto listed = bounded_integer_multiple_choice(*b.lo, *b.hi, true, m)) return std::move(*listed);
    }
    if (auto pattern = power_of_ten_multiple_regex(true, m)) return within_range(G::regex(std::move(*pattern)));
    if (is_whole(m) && m >= 1 && m < kTwo64) {
      auto automaton = integer_modulo_expr(static_cast<std::uint64_t>(m));
      if (!automaton) return number_error(std::move(automaton).error());
      return within_range(std::move(*automaton));
    }
    return number_error("integer multipleOf=" + decimal_text(m) + " is unsupported");
  }

  // Plain integers: the shared atoms when they tile the interval.
  if (atoms_tile(shared_integer_atoms, b)) {
    if (!integer_atoms_installed) {
      for (const SharedIntegerAtom& atom : shared_integer_atoms) {
        auto body = rx_int_range(atom.lower, atom.upper);
        if (!body) return number_error(std::move(body).error());
        add_terminal_rule(atom.name, G::regex(std::move(*body)));
      }
      integer_atoms_installed = true;
    }
    std::vector<G> refs;
    for (const SharedIntegerAtom& atom : shared_integer_atoms) {
      if (b.lo && !(atom.lower && *atom.lower >= *b.lo)) continue;
      if (b.hi && !(atom.upper && *atom.upper <= *b.hi)) continue;
      refs.push_back(r(atom.name));
    }
    return choice(std::move(refs));
  }
  if (!b.lo && !b.hi) return r("JSON_INTEGER");
  auto range = rx_int_range(b.lo, b.hi);
  if (!range) return number_error(std::move(range).error());
  return G::regex(std::move(*range));
}

}  // namespace quenlor::json_schema
