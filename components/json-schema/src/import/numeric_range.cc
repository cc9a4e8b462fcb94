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

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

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

RangeResult int_range(const std::optional<SignedInt>& left, const std::optional<SignedInt>& right) {
  const SignedInt zero{false, "0"};
  if (!left && !right) return std::string("-?(0|[1-9][0-9]*)");
  if (left && !right) {
    if (left->negative) {
      auto below = int_range(left, SignedInt{true, "1"});
      if (!below) return below;
      auto above = int_range(zero, std::nullopt);
      if (!above) return above;
      return mk_or({*below, *above});
    }
    const std::size_t n = left->magnitude.size();
    return mk_or({nonneg_int_range(left->magnitude, std::string(n, '9')), "[1-9][0-9]{" + std::to_string(n) + ",}"});
  }
  if (!left) {
    if (right->negative) {
      auto rest = int_range(SignedInt{false, right->magnitude}, std::nullopt);
      if (!rest) return rest;
      return "-" + *rest;
    }
    auto negatives = int_range(std::nullopt, SignedInt{true, "1"});
    if (!negatives) return negatives;
    return mk_or({nonneg_int_range("0", right->magnitude), *negatives});
  }
  if (compare(*left, *right) > 0) {
    return fail("Invalid range: left (" + left->text() + ") > right (" + right->text() + ")");
  }
  if (left->negative && right->negative) return "(-" + nonneg_int_range(right->magnitude, left->magnitude) + ")";
  if (left->negative) {
    // From 0 on the negative side, so "-0" matches.
    return "(-" + nonneg_int_range("0", left->magnitude) + "|" + nonneg_int_range("0", right->magnitude) + ")";
  }
  return nonneg_int_range(left->magnitude, right->magnitude);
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
RangeResult nonneg_float_range(const Decimal& l, const Decimal& r, bool li, bool ri) {
  if (l.text() == r.text()) return fail("Unexpected equality of left and right string representations");
  if (l.integer == r.integer) {
    std::string lf = l.fraction, rf = r.fraction;
    const std::size_t n = std::max(lf.size(), rf.size());
    lf.resize(n, '0');
    rf.resize(n, '0');
    auto f = lexi_range(lf, rf, li, ri);
    if (!f) return f;
    if (lf.find_first_not_of('0') != std::string::npos || !li) return "(" + l.integer + "\\." + *f + ")";
    return "(" + l.integer + "(\\." + *f + ")?)";
  }
  std::vector<std::string> parts;
  std::string kl = l.integer;
  if (!li || !l.fraction.empty()) {
    parts.push_back("(" + kl + "\\." + lexi_x_to_9(l.fraction, li) + ")");
    kl = increment(kl);
  }
  if (compare_magnitudes(kl, r.integer) < 0) {
    // Appended rather than prefixed: GCC 12 flags "(" + temporary as an
    // overlapping copy (-Wrestrict false positive).
    std::string middle = "(";
    middle += nonneg_int_range(kl, decrement(r.integer));
    middle += "(\\.[0-9]+)?)";
    parts.push_back(std::move(middle));
  }
  if (!r.fraction.empty()) {
    auto f = lexi_0_to_x(r.fraction, ri);
    if (!f) return f;
    parts.push_back("(" + r.integer + "(\\." + *f + ")?)");
  } else if (ri) {
    parts.push_back(r.integer + "(\\.0+)?");
  }
  return mk_or(parts);
}

RangeResult float_range(const std::optional<Decimal>& left, const std::optional<Decimal>& right, bool li, bool ri) {
  const Decimal zero;
  if (!left && !right) return std::string("-?(0|[1-9][0-9]*)(\\.[0-9]+)?");
  if (left && !right) {
    if (left->negative) {
      auto below = float_range(left, zero, li, false);
      if (!below) return below;
      auto above = float_range(zero, std::nullopt, true, false);
      if (!above) return above;
      return mk_or({*below, *above});
    }
    // Up to the next power of ten, then every longer integer part.
    const std::size_t n = left->integer.size();
    auto head = float_range(left, Decimal{false, power_of_ten(n), ""}, li, false);
    if (!head) return head;
    return mk_or({*head, "[1-9][0-9]{" + std::to_string(n) + ",}(\\.[0-9]+)?"});
  }
  if (!left) {
    if (right->is_zero()) {
      auto positives = float_range(zero, std::nullopt, false, false);
      if (!positives) return positives;
      const std::string s = "-" + *positives;
      return ri ? mk_or({s, "0"}) : s;
    }
    if (!right->negative) {
      auto positives = float_range(zero, std::nullopt, false, false);
      if (!positives) return positives;
      auto low = float_range(zero, right, true, ri);
      if (!low) return low;
      return mk_or({"-" + *positives, *low});
    }
    auto rest = float_range(right->negated(), std::nullopt, ri, false);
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
    auto mirrored = float_range(right->negated(), left->negated(), ri, li);
    if (!mirrored) return mirrored;
    return "(-" + *mirrored + ")";
  }
  if (left->negative) {
    auto negatives = float_range(zero, left->negated(), false, li);
    if (!negatives) return negatives;
    std::vector<std::string> parts{"(-" + *negatives + ")"};
    if (!right->is_zero() || ri) {
      auto rest = float_range(zero, right, true, ri);
      if (!rest) return rest;
      parts.push_back(*rest);
    }
    return mk_or(parts);
  }
  return nonneg_float_range(*left, *right, li, ri);
}

std::string trim_trailing_zeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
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
  if (ld.size() != rd.size()) return fail("ld and rd must have the same length");
  if (ld == rd) {
    if (ld_inclusive && rd_inclusive) return ld;
    return fail("Empty range when ld equals rd and not both inclusive");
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
  char buf[1100];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  QUENLOR_INVARIANT(ec == std::errc(), "decimal text fits its buffer");
  return std::string(buf, end);
}

RangeResult rx_int_range(std::optional<std::int64_t> left, std::optional<std::int64_t> right) {
  std::optional<SignedInt> l, r;
  if (left) l = signed_int(*left);
  if (right) r = signed_int(*right);
  return int_range(l, r);
}

RangeResult rx_float_range(std::optional<double> left, std::optional<double> right, bool left_inclusive,
                           bool right_inclusive) {
  if ((left && !std::isfinite(*left)) || (right && !std::isfinite(*right))) {
    return fail("Infinite numbers not supported");
  }
  std::optional<Decimal> l, r;
  if (left) l = parse_decimal_text(decimal_text(*left));
  if (right) r = parse_decimal_text(decimal_text(*right));
  return float_range(l, r, left_inclusive, right_inclusive);
}

}  // namespace quenlor::json_schema
