#include "quenlor/invariant/field_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace quenlor {
namespace {

struct Counts {
  std::uint64_t states = 0;
  double build_ms = 0;
  bool certified = false;
  std::size_t edges = 0;
};

using CountsFields = fields::FieldList<&Counts::states, &Counts::build_ms, &Counts::certified, &Counts::edges>;

TEST(FieldList, PrintsAndSumsUnderTheMembersNamesInListOrder) {
  const Counts c{18446744073709551615ull, 1234.56789, true, 7};

  std::ostringstream debug;
  CountsFields::write_debug(debug, "Counts", c);
  EXPECT_EQ(debug.str(), "Counts { states: 18446744073709551615, build_ms: 1234.57, certified: 1, edges: 7 }");

  std::string line = "[x]";
  CountsFields::append_profile(line, c);
  EXPECT_EQ(line, "[x] states=18446744073709551615 build_ms=1234.568 certified=true edges=7");
  // A double's widest fixed form is written whole.
  line.clear();
  CountsFields::append_profile(line, Counts{0, 1e300, false, 0});
  EXPECT_EQ(line.rfind(" states=0 build_ms=10000000000000000525047602552044202487044685811081", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with("400540160.000 certified=false edges=0")) << line;
  EXPECT_EQ(line.size(), 19 + 305 + 24) << line;

  // A list of some fields sums only those.
  Counts sum{1, 0.5, false, 2};
  fields::FieldList<&Counts::states, &Counts::build_ms>::add(sum, Counts{2, 0.25, true, 3});
  EXPECT_EQ(sum.states, 3u);
  EXPECT_EQ(sum.build_ms, 0.75);
  EXPECT_FALSE(sum.certified);
  EXPECT_EQ(sum.edges, 2u);
}

}  // namespace
}  // namespace quenlor
