/*
 * Tests SmallVector with two inline slots, holding heap-owning strings. Growth past the inline
 * slots must keep order. Copies and moves must work for empty, inline-sized and larger contents,
 * and comparison and printing must behave like a list.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvik/support/small_vector.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik {
namespace {

// Strings own heap memory, so the sanitizer build sees any element that is
// leaked, freed twice or read after its move.
using Strings = SmallVector<std::string, 2>;

TEST(SmallVector, GrowsPastItsInlineCapacityAndKeepsOrder) {
  Strings items{"a", "b"};
  items.push_back(std::string(40, 'c'));
  items.emplace_back("d");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.front(), "a");
  EXPECT_EQ(items[2], std::string(40, 'c'));
  EXPECT_EQ(items.back(), "d");
  items.pop_back();
  items.resize(1);
  EXPECT_EQ(items, (Strings{"a"}));
  items.resize(3);
  EXPECT_EQ(items, (Strings{"a", "", ""}));
}

TEST(SmallVector, CopiesAndMovesInlineAndHeapStorage) {
  // Counts 0 to 2 fit the two inline slots while 3 and 9 exceed them, so every copy and move path
  // runs for both sizes, and a moved-from list must end empty.
  for (std::size_t count : {0u, 1u, 2u, 3u, 9u}) {
    Strings source;
    for (std::size_t i = 0; i < count; ++i) source.push_back(std::string(30, char('a' + i)));
    Strings copy = source;
    EXPECT_EQ(copy, source);
    Strings moved = std::move(copy);
    EXPECT_EQ(moved, source);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
    Strings assigned{"x", "y", "z"};
    assigned = moved;
    EXPECT_EQ(assigned, source);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, source);
    copy = assigned;
    copy.push_back("more");
    EXPECT_EQ(copy.size(), count + 1);
  }
}

TEST(SmallVector, ComparesAndPrintsLikeAList) {
  const SmallVector<int, 2> a{1, 2, 3};
  const SmallVector<int, 2> b{1, 3};
  // Comparison is lexicographic, not by length: {1, 2, 3} is less than {1, 3} because 2 < 3 at the
  // second position.
  EXPECT_LT(a, b);
  EXPECT_EQ(a, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(to_text(a), "[1, 2, 3]");
  using Ints = SmallVector<int, 2>;
  EXPECT_EQ(Ints(std::vector<int>{4, 5}), (Ints{4, 5}));
}

}  // namespace
}  // namespace orvik
