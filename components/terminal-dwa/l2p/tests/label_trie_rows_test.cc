#include "label_trie_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

// Random lists over a few nodes (some nodes on no list, lists sharing most
// nodes) and random (TSID, token) -> list tables: each class holds exactly
// the nodes of one membership, numbered by first node, and every node's rows
// are the brute-force rows: per TSID, the tokens whose list holds the node.
TEST(LabelTrieRows, ClassRowsAreEachNodesBruteForceRows) {
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t nodes = 1 + rng() % 40;
    const std::size_t num_lists = 1 + rng() % 12;
    std::vector<std::vector<std::uint32_t>> lists(num_lists);
    for (auto& list : lists) {
      for (std::uint32_t n = 0; n < nodes; ++n) {
        if (rng() % 3 != 0) list.push_back(n);
      }
      std::shuffle(list.begin(), list.end(), rng);
    }
    // Filled in reverse, as the trie's walk fills lists in the order it meets them.
    FlatLists flat(num_lists);
    for (std::size_t l = num_lists; l-- > 0;) {
      flat.start(l);
      for (std::uint32_t n : lists[l]) flat.add(n);
    }
    const NodeClasses classes = node_classes(nodes, flat);

    std::vector<std::set<std::uint32_t>> membership(nodes);
    for (std::uint32_t l = 0; l < num_lists; ++l) {
      for (std::uint32_t n : lists[l]) membership[n].insert(l);
    }
    std::map<std::set<std::uint32_t>, std::uint32_t> first_class;
    for (std::uint32_t n = 0; n < nodes; ++n) {
      const auto [it, fresh] = first_class.try_emplace(membership[n], static_cast<std::uint32_t>(first_class.size()));
      EXPECT_EQ(classes.of[n], it->second) << "seed " << seed << " node " << n;
    }
    ASSERT_EQ(classes.count, first_class.size());
    for (std::uint32_t l = 0; l < num_lists; ++l) {
      std::set<std::uint32_t> expected;
      for (std::uint32_t n : lists[l]) expected.insert(classes.of[n]);
      const std::set<std::uint32_t> got(classes.of_list.of(l).begin(), classes.of_list.of(l).end());
      EXPECT_EQ(got, expected);
      EXPECT_EQ(got.size(), classes.of_list.of(l).size()) << "a class listed twice";
    }

    // Tokens up to 200, so unions take both the sorting and the bit roads.
    const std::uint32_t tsids = 1 + rng() % 6;
    const std::uint32_t tokens = 1 + rng() % 200;
    TokenSetPool pool;
    OwnerRows rows;
    RowSpreader spreader(num_lists);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> expected;  // (node, tsid)
    // Odd seeds read a TSID from up to three states: a token may then read
    // several lists, or one list twice.
    for (std::uint32_t tsid = 0; tsid < tsids; ++tsid) {
      const std::uint32_t reads = seed % 2 == 0 ? 1 : 1 + rng() % 3;
      for (std::uint32_t read = 0; read < reads; ++read) {
        for (std::uint32_t token = 0; token < tokens; ++token) {
          if (rng() % 4 == 0) continue;  // no words
          const std::uint32_t list = rng() % num_lists;
          spreader.add_token(list, token);
          for (std::uint32_t n : lists[list]) expected[{n, 2 * tsid}].push_back(token);
        }
      }
      spreader.spread(2 * tsid, classes, pool, rows);
      spreader.next_tsid();
    }
    for (auto& [key, toks] : expected) {
      std::sort(toks.begin(), toks.end());
      toks.erase(std::unique(toks.begin(), toks.end()), toks.end());
    }
    rows.finish(classes.count);
    for (std::uint32_t n = 0; n < nodes; ++n) {
      std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> got, want;
      for (const NodeRow& row : rows.of(classes.of[n])) got.emplace_back(row.tsid, pool.tokens(row.set));
      for (const auto& [key, toks] : expected) {
        if (key.first == n) want.emplace_back(key.second, toks);
      }
      EXPECT_EQ(got, want) << "seed " << seed << " node " << n;
    }
    std::set<std::vector<std::uint32_t>> distinct;
    for (std::uint32_t s = 0; s < pool.size(); ++s) distinct.insert(pool.tokens(s));
    EXPECT_EQ(distinct.size(), pool.size()) << "a token set kept twice";
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l2p_reference
