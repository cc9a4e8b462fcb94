// Expression factoring: the rewrites as a table of expected trees, the
// shared factoring map, and random expressions (group ops included) whose
// factored form must accept the same strings, by a brute-force matcher.
#include "quenlor/lexer/compile/plan/factoring.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "automata_support.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"

namespace quenlor::lexer {
namespace {

using namespace testing;

Expr empty_language() { return Expr::u8class(base::U8Set()); }

TEST(Factoring, RewritesTable) {
  const Expr x = rep(lit("x"), 1, std::nullopt);
  const Expr y = cls("yz");
  const Expr z = rep(lit("z"), 0, 2);
  const Expr w = rep(cls("w"), 2, std::nullopt);
  std::vector<Expr> lits63, lits64;
  for (int i = 0; i < 64; ++i) {
    std::string s = "q";
    s += static_cast<char>('0' + i / 10);
    s += static_cast<char>('0' + i % 10);
    (i < 63 ? lits63 : lits64).push_back(lit(s));
  }
  lits64.insert(lits64.begin(), lits63.begin(), lits63.end());
  const Expr b_body = lit("ab");  // a repeat base: ">" and ")" cannot continue it

  struct Case {
    const char* name;
    Expr input;
    Expr expected;
  };
  const Case cases[] = {
      {"64 literals stay as written", choice(lits64), choice(lits64)},
      {"a and ab", choice({lit("a"), lit("ab")}), seq({lit("a"), choice({Expr::epsilon(), lit("b")})})},
      {"ab and ac share the first byte", choice({lit("ab"), lit("ac")}),
       seq({lit("a"), choice({lit("b"), lit("c")})})},
      {"ab, ac and b share nothing", choice({lit("ab"), lit("ac"), lit("b")}),
       choice({lit("ab"), lit("ac"), lit("b")})},
      {"common first part", choice({seq({x, y}), seq({x, z})}), seq({x, choice({y, z})})},
      {"common last part", choice({seq({y, x}), seq({z, x})}), seq({choice({y, z}), x})},
      {"an epsilon alternative blocks common parts", choice({Expr::epsilon(), x, x}),
       choice({Expr::epsilon(), seq({x, choice({Expr::epsilon(), Expr::epsilon()})})})},
      {"first part among some alternatives", choice({seq({x, y}), seq({x, z}), w}),
       choice({seq({x, choice({y, z})}), w})},
      {"last part among some alternatives", choice({w, seq({y, x}), seq({z, x})}),
       choice({w, seq({choice({y, z}), x})})},
      {"repeated exclusion merges at the first member",
       choice({Expr::exclude(y, lit("y")), w, Expr::exclude(z, Expr::shared(lit("y")))}),
       choice({Expr::exclude(choice({y, z}), lit("y")), w})},
      {"unit-byte repeats intersect their classes",
       Expr::intersect(rep(Expr::u8class(base::U8Set::from_range('a', 'z')), 0, 10), rep(cls("abcX"), 2, 5)),
       rep(cls("abc"), 2, 5)},
      {"disjoint unit-byte repeats with min 0", Expr::intersect(rep(lit("a"), 0, 3), rep(lit("b"), 0, 3)),
       Expr::epsilon()},
      {"disjoint unit-byte repeats with min 1", Expr::intersect(rep(lit("a"), 1, 3), rep(lit("b"), 1, 3)),
       empty_language()},
      {"disjoint count ranges", Expr::intersect(rep(lit("a"), 5, 6), rep(lit("a"), 1, 2)), empty_language()},
      {"delimited repeats of one body",
       Expr::intersect(seq({lit("<"), rep(b_body, 0, 5000), lit(">")}), seq({lit("<"), rep(b_body, 0, 9000), lit(">")})),
       seq({lit("<"), rep(b_body, 0, 5000), lit(">")})},
      {"delimited repeats with different suffixes",
       Expr::intersect(seq({lit("<"), rep(b_body, 0, 5000), lit(">")}), seq({lit("<"), rep(b_body, 0, 9000), lit(")")})),
       empty_language()},
      {"delimited repeats with min above 0 and a large range stay",
       Expr::intersect(seq({lit("<"), rep(b_body, 1, 5000), lit(">")}), seq({lit("<"), rep(b_body, 1, 9000), lit(">")})),
       Expr::intersect(seq({lit("<"), rep(b_body, 1, 5000), lit(">")}),
                       seq({lit("<"), rep(b_body, 1, 9000), lit(">")}))},
      {"large repeats of one body", Expr::intersect(rep(b_body, 1, 5000), rep(Expr::shared(b_body), 0, 4200)),
       rep(b_body, 1, 4200)},
      {"small repeats of one body stay", Expr::intersect(rep(b_body, 1, 50), rep(b_body, 0, 42)),
       Expr::intersect(rep(b_body, 1, 50), rep(b_body, 0, 42))},
      {"a sequence of empty parts", seq({Expr::epsilon(), Expr::shared(Expr::epsilon()), seq({})}), Expr::epsilon()},
      {"nested sequences flatten", seq({lit("a"), seq({y, seq({z, w})})}), seq({lit("a"), y, z, w})},
      {"a shared node without a map entry disappears", choice({Expr::shared(lit("ab")), lit("ac")}),
       seq({lit("a"), choice({lit("b"), lit("c")})})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(factor_regex_expr(c.input), c.expected) << c.name;
  }

  // 63 literals sharing their first byte are factored; the remainders share
  // no byte all together and stay a choice.
  const Expr factored63 = factor_regex_expr(choice(lits63));
  const auto* top = factored63.as<Expr::Seq>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->items.front(), lit("q"));
  for (const std::string s : {"q00", "q62", "q59"}) EXPECT_TRUE(expr_matches(factored63, s)) << s;
  for (const std::string s : {"q63", "q", "q0"}) EXPECT_FALSE(expr_matches(factored63, s)) << s;
}

TEST(Factoring, SharedMapIsLookedUpByIdentity) {
  const Expr inner = choice({lit("ab"), lit("ac")});
  const Expr node = Expr::shared(inner);
  const Expr same_structure = Expr::shared(inner);  // another node, equal content
  SharedFactorMap map;
  auto factored = std::make_shared<const Expr>(factor_regex_expr(inner));
  map.emplace(node.as<Expr::Shared>()->expr.get(), factored);

  const Expr out = factor_regex_expr_with_shared_cache(Expr::exclude(node, same_structure), map);
  const auto* excl = out.as<Expr::Exclude>();
  ASSERT_NE(excl, nullptr);
  const auto* kept = excl->expr->as<Expr::Shared>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->expr.get(), factored.get());
  // The equal but distinct node finds no entry: factored in place, unwrapped.
  EXPECT_EQ(*excl->exclude, *factored);
  // An empty map behaves as no map.
  EXPECT_EQ(factor_regex_expr_with_shared_cache(node, {}), *factored);
}

// Small random expressions over a, b, c built from a pool of parts, so that
// heads, tails and excluded operands repeat often; group ops, repeats with a
// large maximum and shared nodes included.
class FactorableExpr {
 public:
  explicit FactorableExpr(std::uint32_t seed) : rng_(seed) {}

  Expr operator()(int depth) {
    const int kind = depth <= 0 ? pick(0, 2) : pick(0, 11);
    switch (kind) {
      case 0: {
        static const char* const kLiterals[] = {"", "a", "b", "ab", "ac", "abc", "ba", "c"};
        return lit(kLiterals[pick(0, 7)]);
      }
      case 1: {
        static const char* const kClasses[] = {"a", "ab", "bc", "abc"};
        return cls(kClasses[pick(0, 3)]);
      }
      case 2:
        return pick(0, 3) == 0 ? Expr::epsilon() : pooled(depth);
      case 3:
      case 4: {
        std::vector<Expr> items;
        for (int i = pick(2, 3); i > 0; --i) items.push_back(pick(0, 1) ? pooled(depth - 1) : (*this)(depth - 1));
        return seq(std::move(items));
      }
      case 5:
      case 6: {
        // Alternatives that often start or end with the same part.
        const Expr part = pooled(depth - 1);
        std::vector<Expr> items;
        for (int i = pick(2, 5); i > 0; --i) {
          switch (pick(0, 3)) {
            case 0: items.push_back(seq({part, (*this)(depth - 1)})); break;
            case 1: items.push_back(seq({(*this)(depth - 1), part})); break;
            case 2: items.push_back(Expr::exclude((*this)(depth - 1), part)); break;
            default: items.push_back((*this)(depth - 1)); break;
          }
        }
        return choice(std::move(items));
      }
      case 7: {
        const auto min = static_cast<std::uint64_t>(pick(0, 2));
        std::optional<std::uint64_t> max;
        if (pick(0, 3) != 0) max = min + static_cast<std::uint64_t>(pick(0, 2));
        return rep((*this)(depth - 1), min, max);
      }
      case 8: {
        // Intersections of repeats: unit-byte bodies, one body on both sides,
        // large maxima, delimited by literals.
        Expr body = pick(0, 1) ? (*this)(0) : lit("ab");
        const auto bound = [&] { return pick(0, 2) == 0 ? static_cast<std::uint64_t>(pick(4096, 5000)) : pick(0, 3); };
        const auto min_l = static_cast<std::uint64_t>(pick(0, 2));
        const auto min_r = static_cast<std::uint64_t>(pick(0, 2));
        Expr l = rep(body, min_l, std::max<std::uint64_t>(min_l, bound()));
        Expr r = rep(pick(0, 1) ? body : Expr::shared(body), min_r, std::max<std::uint64_t>(min_r, bound()));
        if (pick(0, 1)) {
          l = seq({lit("<"), std::move(l), lit(">")});
          r = seq({lit("<"), std::move(r), lit(pick(0, 3) == 0 ? ")" : ">")});
        }
        return Expr::intersect(std::move(l), std::move(r));
      }
      case 9:
        return Expr::intersect((*this)(depth - 1), (*this)(depth - 1));
      case 10:
        return Expr::exclude((*this)(depth - 1), (*this)(depth - 1));
      default:
        return Expr::shared((*this)(depth - 1));
    }
  }

 private:
  Expr pooled(int depth) {
    if (pool_.size() < 6 || pick(0, 4) == 0) pool_.push_back((*this)(std::max(depth, 0) / 2));
    return pool_[static_cast<std::size_t>(pick(0, static_cast<int>(pool_.size()) - 1))];
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
  std::vector<Expr> pool_;
};

TEST(Factoring, RandomExpressionsKeepTheirLanguage) {
  FactorableExpr random(30);
  const std::vector<std::string> strings = all_strings("abc", 6);
  const std::vector<std::string> delimited = {"<>", "<ab>", "<abab>", "<ab)", "<a>", "()", "<abab)"};
  std::size_t changed = 0;
  for (int i = 0; i < 2000; ++i) {
    const Expr expr = random(3);
    const Expr factored = factor_regex_expr(expr);
    if (!(factored == expr)) ++changed;
    for (const auto* list : {&strings, &delimited}) {
      for (const std::string& s : *list) {
        ASSERT_EQ(expr_matches(factored, s), expr_matches(expr, s))
            << "expression " << i << " on \"" << s << "\"\n  " << expr << "\n  " << factored;
      }
    }
  }
  EXPECT_GT(changed, 500u);  // the generator exercises the rewrites
}

TEST(Factoring, LongCommonPrefixNestsOnlySoDeep) {
  // Two long literals sharing all but the last byte: the first-byte rule
  // stops nesting at its bound and leaves the rest a choice.
  const std::string common(5000, 'a');
  const Expr factored = factor_regex_expr(choice({lit(common + "b"), lit(common + "c")}));
  std::size_t depth = 0;
  for (const Expr* e = &factored; const auto* s = e->as<Expr::Seq>(); e = &s->items.back()) ++depth;
  EXPECT_EQ(depth, kMaxChoiceFactorNesting);
  EXPECT_TRUE(expr_matches(factored, common + "c"));
  EXPECT_FALSE(expr_matches(factored, common));
}

}  // namespace
}  // namespace quenlor::lexer
