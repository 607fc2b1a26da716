// Program inputs can be kept for a body that runs again: nothing is placed
// over them, where by default their storage is reused after their last use.
#include <gtest/gtest.h>

#include "orvik/codegen/place/placement.hpp"
#include "orvik/codegen/place/verify.hpp"
#include "orvik/codegen/storage/byte_layout.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::codegen::place {
namespace {

// Whether some other shard on an input shard's tile shares its bytes.
bool inputs_overlapped(const low::LowProgram& program, const Placement& placement) {
  for (const auto& input : program.inputs) {
    for (const auto id : input.shards) {
      const auto& shard = program.shards[id.index()];
      const std::uint32_t start = placement.shard_addresses.at(id);
      const std::uint32_t end = start + *storage::shard_storage_bytes(shard);
      for (const auto& other : program.shards) {
        if (other.tile != shard.tile || other.id == id) continue;
        const auto at = placement.shard_addresses.find(other.id);
        if (at == placement.shard_addresses.end()) continue;
        const std::uint32_t other_end = at->second + *storage::shard_storage_bytes(other);
        if (at->second < end && start < other_end) return true;
      }
    }
  }
  return false;
}

TEST(PersistentInputs, NothingIsPlacedOverInputs) {
  auto m = test::mlp(4, 64, 128);
  const auto compiled = pipeline::compile(m.graph, m.config, test::compile_options());
  ASSERT_TRUE(compiled) << compiled.error();
  const auto& program = compiled->program;

  const auto reused = place(program);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_TRUE(inputs_overlapped(program, *reused));

  const auto kept = place(program, PlacementOptions{true});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(inputs_overlapped(program, *kept));
  const auto verified = verify(program, *kept);
  EXPECT_TRUE(verified) << verified.error();
}

}  // namespace
}  // namespace orvik::codegen::place
