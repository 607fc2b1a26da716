/*
 * Checks ShardAddressMap against a std::map keyed by LowShardId, used as the reference. Each test
 * applies the same edits to both maps and then compares every read: iteration, printed form,
 * lookups by id and equality. expect_same is the shared check. It probes ids 0 to 11, which covers
 * every id these tests place as well as ids that stay absent.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "orvik/codegen/place.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::place {
namespace {

using low::LowShardId;
using Ordered = std::map<LowShardId, std::uint32_t>;

// Renders a map through print_field so the dense and ordered maps can be compared as text. Unlike
// the size check, this also catches a difference in the order of the keys.
std::string printed(const auto& value) {
  std::ostringstream os;
  print_field(os, value);
  return os.str();
}

// Every read of the dense map agrees with the ordered map holding the same
// addresses.
void expect_same(const ShardAddressMap& dense, const Ordered& ordered) {
  EXPECT_EQ(dense.size(), ordered.size());
  EXPECT_EQ(dense.empty(), ordered.empty());
  // Building an ordered map from the dense iterators checks that iteration yields exactly the
  // stored pairs. Matching the printed text as well checks that they come out in ascending id
  // order, as std::map prints them.
  EXPECT_EQ(Ordered(dense.begin(), dense.end()), ordered);
  EXPECT_EQ(printed(dense), printed(ordered));
  // Ids 0 to 11 include every id placed below (the largest is 9), so absent ids are checked
  // alongside present ones.
  for (std::uint32_t i = 0; i < 12; ++i) {
    const LowShardId id{i};
    const auto expected = ordered.find(id);
    const bool present = expected != ordered.end();
    EXPECT_EQ(dense.contains(id), present) << id;
    EXPECT_EQ(dense.find(id) != dense.end(), present) << id;
    EXPECT_EQ(dense.address(id) != nullptr, present) << id;
    if (!present) continue;
    EXPECT_EQ(dense.find(id)->first, id);
    EXPECT_EQ(dense.find(id)->second, expected->second);
    EXPECT_EQ(dense.at(id), expected->second);
    EXPECT_EQ(*dense.address(id), expected->second);
  }
}

// The same edits on both maps: placing in any order, placing only where
// there is no address yet, moving, removing (twice), and re-placing a
// removed shard.
TEST(ShardAddressMap, ReadsLikeTheOrderedMap) {
  ShardAddressMap dense;
  Ordered ordered;
  expect_same(dense, ordered);
  EXPECT_EQ(printed(dense), "{}");

  // The insertion order 7, 2, 9, 0 is not ascending, so the printed check below shows that entries
  // are reported by id, not by insertion. The text is decimal: 0x60040 prints as 393280 and
  // 0x60000 as 393216.
  for (auto [id, address] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {7, 0x60000}, {2, 0x60100}, {9, 0x61000}, {0, 0x60040}}) {
    dense[LowShardId{id}] = address;
    ordered[LowShardId{id}] = address;
  }
  expect_same(dense, ordered);
  EXPECT_EQ(printed(dense),
            "{LowShardId(0): 393280, LowShardId(2): 393472, "
            "LowShardId(7): 393216, LowShardId(9): 397312}");

  // emplace leaves an existing entry alone, as std::map does. Id 2 keeps 0x60100 and placed is
  // false, while id 4 is new, gets 0x70000 and placed is true.
  for (auto [id, address] :
       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0x70000}, {4, 0x70000}}) {
    const auto [at, placed] = dense.emplace(LowShardId{id}, address);
    const auto [expected_at, expected_placed] = ordered.emplace(LowShardId{id}, address);
    EXPECT_EQ(placed, expected_placed);
    EXPECT_EQ(at->first, expected_at->first);
    EXPECT_EQ(at->second, expected_at->second);
  }
  expect_same(dense, ordered);

  // Id 2 becomes 0x61100 in both maps. The repeated erase of 7 returns 0 on both, and id 40, never
  // placed, also erases nothing.
  dense.at(LowShardId{2}) += 0x1000;
  ordered.at(LowShardId{2}) += 0x1000;
  EXPECT_EQ(dense.erase(LowShardId{7}), ordered.erase(LowShardId{7}));
  EXPECT_EQ(dense.erase(LowShardId{7}), ordered.erase(LowShardId{7}));
  EXPECT_EQ(dense.erase(LowShardId{40}), 0u);
  EXPECT_EQ(dense.erase(LowShardId{0}), ordered.erase(LowShardId{0}));
  expect_same(dense, ordered);

  // operator[] on a removed id default-inserts 0, like std::map, so id 7 comes back with address
  // 0.
  EXPECT_EQ(dense[LowShardId{7}], 0u);
  ordered[LowShardId{7}];
  expect_same(dense, ordered);
}

// Equal when the same shards have the same addresses, however the slots
// were grown.
TEST(ShardAddressMap, ComparesByEntries) {
  const ShardAddressMap a{{LowShardId{1}, 0x60000}, {LowShardId{3}, 0x60100}};
  ShardAddressMap b;
  // Growing b to id 11 and then erasing it leaves slots behind; equality must ignore them and
  // compare only the entries.
  b[LowShardId{11}] = 4;
  b.erase(LowShardId{11});
  b[LowShardId{3}] = 0x60100;
  b[LowShardId{1}] = 0x60000;
  EXPECT_EQ(a, b);
  b[LowShardId{1}] = 0x60004;
  EXPECT_NE(a, b);
  b[LowShardId{1}] = 0x60000;
  // An extra entry makes the maps differ even when its address repeats one already present.
  b[LowShardId{2}] = 0x60000;
  EXPECT_NE(a, b);
  EXPECT_NE(a, ShardAddressMap{});
}

}  // namespace
}  // namespace orvik::codegen::place
