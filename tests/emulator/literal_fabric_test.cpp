// The emulator's fabric against the literal cycle-by-cycle model, on the
// phases of compiled programs: the same words land at the same addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "literal_fabric.hpp"
#include "orvik/emulator/fabric.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::emulator {
namespace {

constexpr std::uint32_t ROW_ADDRESS = 0x4C000;
constexpr std::uint32_t DATA_START = 0x50000;

// Two identical sets of tile memories holding the phase's rows and random
// data everywhere else.
struct Memories {
  std::vector<TileMemory> tiles;
  std::vector<TileMemory*> pointers;

  Memories(const std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t seed)
      : tiles(rows.size()) {
    for (std::size_t t = 0; t < rows.size(); ++t) {
      std::mt19937 rng(seed + static_cast<std::uint32_t>(t));
      auto data = tiles[t].bytes(DATA_START, TILE_MEMORY_END - DATA_START);
      for (std::size_t i = 0; i < data.size(); i += 4) {
        const std::uint32_t word = rng();
        std::memcpy(data.data() + i, &word, 4);
      }
      for (std::size_t w = 0; w < rows[t].size(); ++w) {
        tiles[t].set_word(ROW_ADDRESS + 4 * static_cast<std::uint32_t>(w), rows[t][w]);
      }
      pointers.push_back(&tiles[t]);
    }
  }

  bool operator==(const Memories& other) const {
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const auto a = tiles[t].bytes(TILE_MEMORY_START, TILE_MEMORY_END - TILE_MEMORY_START);
      const auto b = other.tiles[t].bytes(TILE_MEMORY_START, TILE_MEMORY_END - TILE_MEMORY_START);
      if (std::memcmp(a.data(), b.data(), a.size()) != 0) return false;
    }
    return true;
  }
};

struct Program {
  const char* name;
  std::uint16_t tiles;
  std::uint32_t model;
  std::uint32_t hidden;
};

TEST(LiteralFabric, CompiledPhasesMoveTheSameWords) {
  for (const Program program : {Program{"mlp_4", 4, 64, 128}, Program{"mlp_16", 16, 256, 512},
                                Program{"mlp_64", 64, 512, 1024}}) {
    SCOPED_TRACE(program.name);
    auto m = test::mlp(program.tiles, program.model, program.hidden);
    const auto compiled = codegen::pipeline::compile(m.graph, m.config, test::compile_options());
    ASSERT_TRUE(compiled) << compiled.error();
    test::check_compiled(*compiled);
    ASSERT_FALSE(compiled->phases.empty());
    for (std::size_t p = 0; p < compiled->phases.size(); ++p) {
      // The data addresses of rows read as row words in this layout do not
      // matter: both sides read the same memories.
      const auto& rows = compiled->phases[p].rows;
      Memories fast(rows, static_cast<std::uint32_t>(p));
      Memories slow(rows, static_cast<std::uint32_t>(p));
      const auto moved = run_exchange_phase(
          fast.pointers, ROW_ADDRESS, static_cast<std::uint32_t>(p), exchange::Topology::c600());
      const auto literal =
          literal::run_phase(slow.pointers, ROW_ADDRESS, static_cast<std::uint32_t>(p));
      ASSERT_TRUE(moved) << moved.error();
      ASSERT_TRUE(literal) << literal.error();
      EXPECT_EQ(moved->words_moved, *literal);
      EXPECT_GT(*literal, 0u);
      EXPECT_TRUE(fast == slow) << "phase " << p;
    }
  }
}

}  // namespace
}  // namespace orvik::emulator
