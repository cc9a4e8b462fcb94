// Numeric interval expressions over decimal digit strings.
//
// Integer intervals recurse on the digits: two bounds of equal length share
// a prefix or split into "prefix then any digit" pieces one digit shorter;
// bounds of different lengths split at the next power of ten. Decimal
// intervals split into the integer-part interval and fraction-digit
// comparisons at either end. Every magnitude is a digit string (no leading
// zeros, "0" for zero), so no bound overflows. The shortest text of a double
// has at most 309 integer digits and about 340 fraction digits, which bounds
// the recursion depth (one level per digit, plus one per power-of-ten split).
#include "import/numeric_range.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

// Recursive forms nesting deeper than this are rebuilt flat; well inside the
// regex parser's limit, with room for the groups the caller wraps around.
constexpr std::size_t kMaxNestedDepth = 128;

Unexpected<std::string> fail(std::string message) { return Unexpected(std::move(message)); }

// One text unchanged, otherwise the alternation in parentheses.
std::string mk_or(const std::vector<std::string>& parts) {
  if (parts.size() == 1) return parts[0];
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out + ")";
}

// ---- Nonnegative integers as digit strings ----

int compare_magnitudes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string increment(std::string a) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != '9') {
      ++a[i];
      return a;
    }
    a[i] = '0';
  }
  a.insert(a.begin(), '1');
  return a;
}

// `a` > 0.
std::string decrement(std::string a) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != '0') {
      --a[i];
      break;
    }
    a[i] = '9';
  }
  if (a.size() > 1 && a[0] == '0') a.erase(0, 1);
  return a;
}

std::string power_of_ten(std::size_t n) {
  std::string out(n + 1, '0');
  out[0] = '1';
  return out;
}

// Integers l..r, 0 <= l <= r.
std::string nonneg_int_range(const std::string& l, const std::string& r) {
  if (l == r) return "(" + l + ")";
  if (l.size() == r.size()) {
    const std::string lp = l.substr(0, l.size() - 1), rp = r.substr(0, r.size() - 1);
    const char lx = l.back(), rx = r.back();
    if (lp == rp) return "(" + lp + "[" + lx + "-" + rx + "])";
    std::string lo = lp, hi = rp;
    std::vector<std::string> parts;
    if (lx != '0') {
      parts.push_back(lp + "[" + lx + "-9]");
      lo = increment(lo);
    }
    if (rx != '9') {
      parts.push_back(rp + "[0-" + rx + "]");
      hi = decrement(hi);
    }
    if (compare_magnitudes(lo, hi) <= 0) parts.push_back(nonneg_int_range(lo, hi) + "[0-9]");
    return mk_or(parts);
  }
  const std::string p = power_of_ten(l.size());
  return mk_or({nonneg_int_range(l, decrement(p)), nonneg_int_range(p, r)});
}

std::string trim_trailing_zeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// ---- Flat forms ----
//
// The recursive forms nest one group per digit, which the regex parser
// refuses past its nesting limit (bounds of a few hundred digits, such as
// the largest doubles). These forms describe the same languages as one
// alternation of prefix-and-class pieces, nesting a constant depth.

std::string any_digits(std::size_t n) {
  if (n == 0) return "";
  if (n == 1) return "[0-9]";
  return "[0-9]{" + std::to_string(n) + "}";
}

std::string digit_class(char a, char b) { return std::string("[") + a + "-" + b + "]"; }

// Integers l..r, 0 <= l <= r, of the same length, appended to `out`.
void flat_same_length(const std::string& l, const std::string& r, std::vector<std::string>& out) {
  if (l == r) {
    out.push_back(l);
    return;
  }
  const std::size_t n = l.size();
  std::size_t p = 0;
  while (l[p] == r[p]) ++p;
  // At or above l with l's digit at p: l itself, or a first larger digit.
  out.push_back(l);
  for (std::size_t i = n - 1; i > p; --i) {
    if (l[i] != '9') out.push_back(l.substr(0, i) + digit_class(static_cast<char>(l[i] + 1), '9') + any_digits(n - 1 - i));
  }
  if (l[p] + 1 <= r[p] - 1) {
    out.push_back(l.substr(0, p) + digit_class(static_cast<char>(l[p] + 1), static_cast<char>(r[p] - 1)) +
                  any_digits(n - 1 - p));
  }
  for (std::size_t i = p + 1; i < n; ++i) {
    if (r[i] != '0') out.push_back(r.substr(0, i) + digit_class('0', static_cast<char>(r[i] - 1)) + any_digits(n - 1 - i));
  }
  out.push_back(r);
}

std::string flat_nonneg_int_range(const std::string& l, const std::string& r) {
  std::vector<std::string> parts;
  if (l.size() == r.size()) {
    flat_same_length(l, r, parts);
  } else {
    flat_same_length(l, std::string(l.size(), '9'), parts);
    if (r.size() - l.size() >= 2) {
      parts.push_back("[1-9][0-9]{" + std::to_string(l.size()) + "," + std::to_string(r.size() - 2) + "}");
    }
    flat_same_length(power_of_ten(r.size() - 1), r, parts);
  }
  return mk_or(parts);
}

// Fraction digits at or above (strictly above) x.
std::string flat_x_to_9(const std::string& x, bool inclusive) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != '9') parts.push_back(x.substr(0, i) + digit_class(static_cast<char>(x[i] + 1), '9') + "[0-9]*");
  }
  parts.push_back(x + (inclusive ? "[0-9]*" : "[0-9]*[1-9]"));
  return mk_or(parts);
}

// Nonempty fraction digits at or below (strictly below) x; the guards of the
// recursive form.
RangeResult flat_0_to_x(const std::string& x, bool inclusive) {
  if (x.empty()) {
    if (inclusive) return std::string();
    return fail("Inclusive flag must be true for an empty string");
  }
  if (x.size() == 1 && !inclusive && x[0] == '0') {
    return fail("x0 must be greater than 0 for non-inclusive single character");
  }
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != '0') parts.push_back(x.substr(0, i) + digit_class('0', static_cast<char>(x[i] - 1)) + "[0-9]*");
  }
  // A proper prefix is a smaller fraction.
  for (std::size_t i = 1; i < x.size(); ++i) parts.push_back(x.substr(0, i));
  if (inclusive) parts.push_back(x);
  return mk_or(parts);
}

// What both fraction ranges say before they compare digits: bounds of
// unequal length are an error, equal bounds are the bound itself when both
// are inclusive and an error otherwise; none for distinct bounds.
std::optional<RangeResult> equal_length_bounds(const std::string& ld, const std::string& rd, bool li, bool ri) {
  if (ld.size() != rd.size()) return RangeResult(fail("ld and rd must have the same length"));
  if (ld != rd) return std::nullopt;
  if (li && ri) return RangeResult(ld);
  return RangeResult(fail("Empty range when ld equals rd and not both inclusive"));
}

RangeResult flat_lexi_range(const std::string& ld, const std::string& rd, bool li, bool ri) {
  if (std::optional<RangeResult> settled = equal_length_bounds(ld, rd, li, ri)) return std::move(*settled);
  std::size_t p = 0;
  while (ld[p] == rd[p]) ++p;
  const std::string prefix = ld.substr(0, p);
  const char l0 = ld[p], r0 = rd[p];
  std::vector<std::string> parts{prefix + l0 + flat_x_to_9(trim_trailing_zeros(ld.substr(p + 1)), li)};
  if (l0 + 1 < r0) parts.push_back(prefix + digit_class(static_cast<char>(l0 + 1), static_cast<char>(r0 - 1)) + "[0-9]*");
  const std::string rr = trim_trailing_zeros(rd.substr(p + 1));
  if (!rr.empty() || ri) {
    auto tail = flat_0_to_x(rr, ri);
    if (!tail) return tail;
    parts.push_back(prefix + r0 + *tail);
    if (!rr.empty()) parts.push_back(prefix + r0);
  }
  return mk_or(parts);
}

// The recursive or the flat form of each building block.
std::string int_digits(const std::string& l, const std::string& r, bool flat) {
  return flat ? flat_nonneg_int_range(l, r) : nonneg_int_range(l, r);
}
std::string x_to_9(const std::string& x, bool inclusive, bool flat) {
  return flat ? flat_x_to_9(x, inclusive) : lexi_x_to_9(x, inclusive);
}
RangeResult zero_to_x(const std::string& x, bool inclusive, bool flat) {
  return flat ? flat_0_to_x(x, inclusive) : lexi_0_to_x(x, inclusive);
}
RangeResult fraction_range(const std::string& ld, const std::string& rd, bool li, bool ri, bool flat) {
  return flat ? flat_lexi_range(ld, rd, li, ri) : lexi_range(ld, rd, li, ri);
}

// Deepest group nesting of an expression text.
std::size_t group_depth(const std::string& text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (text[i] == ')') {
      --depth;
    }
  }
  return deepest;
}

struct SignedInt {
  bool negative = false;
  std::string magnitude;  // "0" is never negative

  std::string text() const { return (negative ? "-" : "") + magnitude; }
};

int compare(const SignedInt& a, const SignedInt& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int c = compare_magnitudes(a.magnitude, b.magnitude);
  return a.negative ? -c : c;
}

SignedInt signed_int(std::int64_t v) {
  // The magnitude of the smallest value is taken in unsigned arithmetic.
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return {v < 0, std::to_string(magnitude)};
}

RangeResult int_range(const std::optional<SignedInt>& left, const std::optional<SignedInt>& right, bool flat) {
  const SignedInt zero{false, "0"};
  if (!left && !right) return std::string("-?(0|[1-9][0-9]*)");
  if (left && !right) {
    if (left->negative) {
      auto below = int_range(left, SignedInt{true, "1"}, flat);
      if (!below) return below;
      auto above = int_range(zero, std::nullopt, flat);
      if (!above) return above;
      return mk_or({*below, *above});
    }
    const std::size_t n = left->magnitude.size();
    return mk_or({int_digits(left->magnitude, std::string(n, '9'), flat), "[1-9][0-9]{" + std::to_string(n) + ",}"});
  }
  if (!left) {
    if (right->negative) {
      auto rest = int_range(SignedInt{false, right->magnitude}, std::nullopt, flat);
      if (!rest) return rest;
      return "-" + *rest;
    }
    auto negatives = int_range(std::nullopt, SignedInt{true, "1"}, flat);
    if (!negatives) return negatives;
    return mk_or({int_digits("0", right->magnitude, flat), *negatives});
  }
  if (compare(*left, *right) > 0) {
    return fail("Invalid range: left (" + left->text() + ") > right (" + right->text() + ")");
  }
  if (left->negative && right->negative) return "(-" + int_digits(right->magnitude, left->magnitude, flat) + ")";
  if (left->negative) {
    // From 0 on the negative side, so "-0" matches.
    return "(-" + int_digits("0", left->magnitude, flat) + "|" + int_digits("0", right->magnitude, flat) + ")";
  }
  return int_digits(left->magnitude, right->magnitude, flat);
}

// ---- Decimals as digit strings ----

struct Decimal {
  bool negative = false;
  std::string integer = "0";  // no leading zeros
  std::string fraction;       // no trailing zeros

  bool is_zero() const { return integer == "0" && fraction.empty(); }
  Decimal negated() const { return is_zero() ? *this : Decimal{!negative, integer, fraction}; }
  std::string text() const { return (negative ? "-" : "") + integer + (fraction.empty() ? "" : "." + fraction); }
};

Decimal parse_decimal_text(const std::string& text) {
  Decimal d;
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == '-') {
    d.negative = true;
    rest.remove_prefix(1);
  }
  const std::size_t dot = rest.find('.');
  d.integer = std::string(rest.substr(0, dot));
  if (dot != std::string_view::npos) d.fraction = std::string(rest.substr(dot + 1));
  return d;
}

int compare_nonneg(const Decimal& a, const Decimal& b) {
  if (const int c = compare_magnitudes(a.integer, b.integer); c != 0) return c;
  // Fractions compare as digit strings padded with zeros.
  const std::size_t n = std::max(a.fraction.size(), b.fraction.size());
  const int c = (a.fraction + std::string(n - a.fraction.size(), '0')).compare(b.fraction + std::string(n - b.fraction.size(), '0'));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int c = compare_nonneg(a, b);
  return a.negative ? -c : c;
}

std::string escape_dots(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// 0 <= l < r.
RangeResult nonneg_float_range(const Decimal& l, const Decimal& r, bool li, bool ri, bool flat) {
  if (l.text() == r.text()) return fail("Unexpected equality of left and right string representations");
  if (l.integer == r.integer) {
    std::string lf = l.fraction, rf = r.fraction;
    const std::size_t n = std::max(lf.size(), rf.size());
    lf.resize(n, '0');
    rf.resize(n, '0');
    auto f = fraction_range(lf, rf, li, ri, flat);
    if (!f) return f;
    if (lf.find_first_not_of('0') != std::string::npos || !li) return "(" + l.integer + "\\." + *f + ")";
    return "(" + l.integer + "(\\." + *f + ")?)";
  }
  std::vector<std::string> parts;
  std::string kl = l.integer;
  if (!li || !l.fraction.empty()) {
    parts.push_back("(" + kl + "\\." + x_to_9(l.fraction, li, flat) + ")");
    kl = increment(kl);
  }
  if (compare_magnitudes(kl, r.integer) < 0) {
    // Appended rather than prefixed: GCC 12 flags "(" + temporary as an
    // overlapping copy (-Wrestrict false positive).
    std::string middle = "(";
    middle += int_digits(kl, decrement(r.integer), flat);
    middle += "(\\.[0-9]+)?)";
    parts.push_back(std::move(middle));
  }
  if (!r.fraction.empty()) {
    auto f = zero_to_x(r.fraction, ri, flat);
    if (!f) return f;
    parts.push_back("(" + r.integer + "(\\." + *f + ")?)");
  } else if (ri) {
    parts.push_back(r.integer + "(\\.0+)?");
  }
  return mk_or(parts);
}

RangeResult float_range(const std::optional<Decimal>& left, const std::optional<Decimal>& right, bool li, bool ri,
                        bool flat) {
  const Decimal zero;
  if (!left && !right) return std::string("-?(0|[1-9][0-9]*)(\\.[0-9]+)?");
  if (left && !right) {
    if (left->negative) {
      auto below = float_range(left, zero, li, false, flat);
      if (!below) return below;
      auto above = float_range(zero, std::nullopt, true, false, flat);
      if (!above) return above;
      return mk_or({*below, *above});
    }
    // Up to the next power of ten, then every longer integer part.
    const std::size_t n = left->integer.size();
    auto head = float_range(left, Decimal{false, power_of_ten(n), ""}, li, false, flat);
    if (!head) return head;
    return mk_or({*head, "[1-9][0-9]{" + std::to_string(n) + ",}(\\.[0-9]+)?"});
  }
  if (!left) {
    if (right->is_zero()) {
      auto positives = float_range(zero, std::nullopt, false, false, flat);
      if (!positives) return positives;
      const std::string s = "-" + *positives;
      return ri ? mk_or({s, "0"}) : s;
    }
    if (!right->negative) {
      auto positives = float_range(zero, std::nullopt, false, false, flat);
      if (!positives) return positives;
      auto low = float_range(zero, right, true, ri, flat);
      if (!low) return low;
      return mk_or({"-" + *positives, *low});
    }
    auto rest = float_range(right->negated(), std::nullopt, ri, false, flat);
    if (!rest) return rest;
    return "-" + *rest;
  }
  const int c = compare(*left, *right);
  if (c > 0) return fail("Invalid range: left (" + left->text() + ") > right (" + right->text() + ")");
  if (c == 0) {
    if (li && ri) return "(" + escape_dots(left->text()) + ")";
    return fail("Empty range when left equals right and not both inclusive");
  }
  if (left->negative && right->negative) {
    auto mirrored = float_range(right->negated(), left->negated(), ri, li, flat);
    if (!mirrored) return mirrored;
    return "(-" + *mirrored + ")";
  }
  if (left->negative) {
    auto negatives = float_range(zero, left->negated(), false, li, flat);
    if (!negatives) return negatives;
    std::vector<std::string> parts{"(-" + *negatives + ")"};
    if (!right->is_zero() || ri) {
      auto rest = float_range(zero, right, true, ri, flat);
      if (!rest) return rest;
      parts.push_back(*rest);
    }
    return mk_or(parts);
  }
  return nonneg_float_range(*left, *right, li, ri, flat);
}


char digit_after(char d) { return static_cast<char>(d + 1); }
char digit_before(char d) { return static_cast<char>(d - 1); }

void check_digit(char d) { QUENLOR_INVARIANT(d >= '0' && d <= '9', "fraction comparator on a non-digit"); }

}  // namespace

std::string lexi_x_to_9(const std::string& x, bool inclusive) {
  if (x.empty()) return inclusive ? "[0-9]*" : "[0-9]*[1-9]";
  const char d = x[0];
  check_digit(d);
  if (inclusive && x.size() == 1) return std::string("[") + d + "-9][0-9]*";
  std::vector<std::string> parts{d + lexi_x_to_9(x.substr(1), inclusive)};
  if (d != '9') parts.push_back(std::string("[") + digit_after(d) + "-9][0-9]*");
  return mk_or(parts);
}

RangeResult lexi_0_to_x(const std::string& x, bool inclusive) {
  if (x.empty()) {
    if (inclusive) return std::string();
    return fail("Inclusive flag must be true for an empty string");
  }
  const char d = x[0];
  check_digit(d);
  if (x.size() == 1 && !inclusive) {
    if (d == '0') return fail("x0 must be greater than 0 for non-inclusive single character");
    return std::string("[0-") + digit_before(d) + "][0-9]*";
  }
  const std::string rest = x.substr(1);
  auto tail = lexi_0_to_x(rest, inclusive);
  if (!tail) return tail;
  std::vector<std::string> parts{d + *tail};
  // A shorter digit string is a smaller fraction.
  if (!rest.empty()) parts.push_back(std::string(1, d));
  if (d != '0') parts.push_back(std::string("[0-") + digit_before(d) + "][0-9]*");
  return mk_or(parts);
}

RangeResult lexi_range(const std::string& ld, const std::string& rd, bool ld_inclusive, bool rd_inclusive) {
  if (std::optional<RangeResult> settled = equal_length_bounds(ld, rd, ld_inclusive, rd_inclusive)) {
    return std::move(*settled);
  }
  const char l0 = ld[0], r0 = rd[0];
  check_digit(l0);
  check_digit(r0);
  if (l0 == r0) {
    auto rest = lexi_range(ld.substr(1), rd.substr(1), ld_inclusive, rd_inclusive);
    if (!rest) return rest;
    return l0 + *rest;
  }
  std::vector<std::string> parts{l0 + lexi_x_to_9(trim_trailing_zeros(ld.substr(1)), ld_inclusive)};
  if (digit_after(l0) < r0) {
    parts.push_back(std::string("[") + digit_after(l0) + "-" + digit_before(r0) + "][0-9]*");
  }
  const std::string rr = trim_trailing_zeros(rd.substr(1));
  if (!rr.empty() || rd_inclusive) {
    auto tail = lexi_0_to_x(rr, rd_inclusive);
    if (!tail) return tail;
    parts.push_back(r0 + *tail);
    if (!rr.empty()) parts.push_back(std::string(1, r0));
  }
  return mk_or(parts);
}

std::string decimal_text(double x) {
  QUENLOR_INVARIANT(std::isfinite(x), "decimal text of a non-finite double");
  if (x == 0) return "0";
  // The shortest digits come from the scientific form ("d.ddde+XX"); fixed
  // formatting would print the exact binary value of large doubles instead
  // (99999999999999991611392 for 1e23).
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  QUENLOR_INVARIANT(ec == std::errc(), "scientific text fits its buffer");
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  // The value is 0.digits times 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return negative ? "-" + out : out;
}

namespace {

// Numbers compare by value, so every spelling of zero is in an interval that
// holds 0: "-0", and for decimals "0.0" and "-0.00" too. The constructions
// below keep only the spellings their split happens to reach; the interval
// adds the rest once, leaving intervals without 0 and the unbounded one
// (which spells them all) as they were.
RangeResult with_every_zero(RangeResult range, bool holds_zero, const char* zeros) {
  if (!range || !holds_zero) return range;
  return mk_or({*range, zeros});
}

RangeResult int_range_shaped(std::optional<std::int64_t> left, std::optional<std::int64_t> right, bool flat) {
  std::optional<SignedInt> l, r;
  if (left) l = signed_int(*left);
  if (right) r = signed_int(*right);
  const bool holds_zero = (left || right) && (!left || *left <= 0) && (!right || *right >= 0);
  return with_every_zero(int_range(l, r, flat), holds_zero, "-?0");
}

RangeResult float_range_shaped(std::optional<double> left, std::optional<double> right, bool li, bool ri, bool flat) {
  if ((left && !std::isfinite(*left)) || (right && !std::isfinite(*right))) {
    return fail("Infinite numbers not supported");
  }
  std::optional<Decimal> l, r;
  if (left) l = parse_decimal_text(decimal_text(*left));
  if (right) r = parse_decimal_text(decimal_text(*right));
  const bool holds_zero = (left || right) && (!left || *left < 0 || (*left == 0 && li)) &&
                          (!right || *right > 0 || (*right == 0 && ri));
  return with_every_zero(float_range(l, r, li, ri, flat), holds_zero, "-?0(\\.0+)?");
}

}  // namespace

RangeResult rx_int_range(std::optional<std::int64_t> left, std::optional<std::int64_t> right) {
  auto nested = int_range_shaped(left, right, false);
  if (!nested || group_depth(*nested) <= kMaxNestedDepth) return nested;
  return int_range_shaped(left, right, true);
}

RangeResult rx_float_range(std::optional<double> left, std::optional<double> right, bool left_inclusive,
                           bool right_inclusive) {
  auto nested = float_range_shaped(left, right, left_inclusive, right_inclusive, false);
  if (!nested || group_depth(*nested) <= kMaxNestedDepth) return nested;
  return float_range_shaped(left, right, left_inclusive, right_inclusive, true);
}

RangeResult rx_int_range_flat(std::optional<std::int64_t> left, std::optional<std::int64_t> right) {
  return int_range_shaped(left, right, true);
}

RangeResult rx_float_range_flat(std::optional<double> left, std::optional<double> right, bool left_inclusive,
                                bool right_inclusive) {
  return float_range_shaped(left, right, left_inclusive, right_inclusive, true);
}

}  // namespace quenlor::json_schema
