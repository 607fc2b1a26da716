// The whole compile in one call: its output passes every pass's checks, is
// the same on every run, and each failure names its pass.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvik/codegen/program/emit.hpp"
#include "pipeline/fixture.hpp"

namespace orvik::test {
namespace {

// FNV-1a over every tile's code and placed rows.
std::uint64_t digest(const std::vector<cg::GeneratedProgram>& programs) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Feeds all eight bytes of a value, low byte first, even for a single byte: mix(0x12) folds in
  // 0x12 and then seven zero bytes.
  const auto mix = [&](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xFF;
      hash *= 0x100000001b3ull;
    }
  };
  for (const cg::GeneratedProgram& program : programs) {
    // Mixing each program's length first means that moving a byte from one tile's code to the next
    // changes the digest.
    mix(program.bytes.size());
    for (std::uint8_t byte : program.bytes) mix(byte);
    for (const cg::PlacedExchangeRow& row : program.exchange_rows) {
      mix(row.address);
      for (std::uint32_t word : row.words) mix(word);
    }
  }
  return hash;
}

// After recording a failure it returns an empty vector, so the size and equality checks that
// follow fail instead of crashing.
std::vector<cg::GeneratedProgram> compiled_mlp(std::uint16_t tiles) {
  const Mlp m = mlp(tiles);
  auto compiled = pl::compile(m.graph, m.config, compile_options());
  EXPECT_TRUE(compiled) << compiled.error();
  return compiled ? std::move(compiled->programs) : std::vector<cg::GeneratedProgram>{};
}

// The digest of the same compile in a child process.
std::uint64_t digest_in_child(std::uint16_t tiles) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The child compiles on its own and sends back only the 8-byte digest, so any state that varies
  // between processes would show up as a different hash.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::uint64_t hash = digest(compiled_mlp(tiles));
    const bool written = write(fds[1], &hash, sizeof hash) == sizeof hash;
    // _exit skips the atexit handlers and the stdio flushes that the child inherited from the test
    // process.
    _exit(written ? 0 : 1);
  }
  // Closing the parent's copy of the write end lets read see end of file if the child dies without
  // writing, so the test fails instead of hanging.
  close(fds[1]);
  std::uint64_t hash = 0;
  // Anything short of 8 bytes means the child failed before writing; the hash then stays 0.
  EXPECT_EQ(read(fds[0], &hash, sizeof hash), static_cast<ssize_t>(sizeof hash));
  close(fds[0]);
  int status = 0;
  // Reaps the child; a nonzero status means its write came up short.
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return hash;
}

TEST(Compile, MlpPassesEveryCheck) {
  for (std::uint16_t tiles : {4, 16}) {
    SCOPED_TRACE(tiles);
    const Mlp m = mlp(tiles);
    const auto compiled = pl::compile(m.graph, m.config, compile_options());
    ASSERT_TRUE(compiled) << compiled.error();
    check_compiled(*compiled);
    EXPECT_EQ(compiled->programs.size(), tiles);
    // For the default options, the code begins exactly where the exchange window ends.
    EXPECT_EQ(compiled->code_address, compiled->exchange_code_end);
    EXPECT_EQ(compiled->times.size(), 7u);
    for (const cg::GeneratedProgram& program : compiled->programs) {
      EXPECT_FALSE(program.bytes.empty());
      // Each tile carries one exchange row for every phase, including tiles that have little to
      // send.
      EXPECT_EQ(program.exchange_rows.size(), compiled->phases.size());
    }
  }
}

// Three checks of determinism: a second compile in the same process, a compile in a forked
// process, and re-lowering each tile on its own in reverse order.
TEST(Compile, OutputIsTheSameOnEveryRunAndInEveryTileOrder) {
  const std::uint16_t tiles = 8;
  const auto first = compiled_mlp(tiles);
  ASSERT_EQ(first.size(), tiles);
  EXPECT_EQ(compiled_mlp(tiles), first);
  EXPECT_EQ(digest_in_child(tiles), digest(first));

  const Mlp m = mlp(tiles);
  const auto options = compile_options();
  const auto compiled = pl::compile(m.graph, m.config, options);
  ASSERT_TRUE(compiled) << compiled.error();
  const auto lowering = pl::tile_lowering(*compiled);
  ASSERT_TRUE(lowering) << lowering.error();
  cg::CodegenOptions codegen = options.codegen;
  // Emit needs the code address the pipeline chose; without it the bytes would not match first[t].
  codegen.code_address = compiled->code_address;
  // Visits 7 down to 0: the test comes before the decrement, so the unsigned counter never wraps
  // into the body.
  for (std::uint16_t t = tiles; t-- > 0;) {
    const auto program = lowering->lower_tile(t);
    ASSERT_TRUE(program) << program.error();
    const auto generated = cg::emit(*program, options.symbols, options.host, codegen);
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(*generated, first[t]) << t;
  }
}

// Tiles beyond the planned ones take part in every phase and compute
// nothing; every planned tile computes.
TEST(Compile, FillerTilesOnlyExchange) {
  const std::uint16_t tiles = 4;
  const Mlp m = mlp(tiles);
  auto options = compile_options();
  // Six execution tiles for a graph planned on four, so tiles 4 and 5 are fillers.
  options.execution_tile_count = tiles + 2;
  const auto compiled = pl::compile(m.graph, m.config, options);
  ASSERT_TRUE(compiled) << compiled.error();
  check_compiled(*compiled);
  const auto lowering = pl::tile_lowering(*compiled);
  ASSERT_TRUE(lowering) << lowering.error();
  for (std::uint16_t t = 0; t < tiles + 2; ++t) {
    const auto program = lowering->lower_tile(t);
    ASSERT_TRUE(program) << program.error();
    const bool computes = std::ranges::any_of(
        program->steps, [](const cg::TileStep& s) { return s.is<cg::TileStep::Compute>(); });
    EXPECT_EQ(computes, t < tiles) << t;
    if (t >= tiles) {
      // A filler has exactly one step per phase and no compute steps.
      EXPECT_EQ(program->steps.size(), compiled->phases.size());
      for (const auto& row : compiled->programs[t].exchange_rows) {
        // Each filler row begins with the inactive instruction word.
        EXPECT_EQ(row.words.front(), ::orvik::exchange::SANS_INACTIVE_INSTRUCTION);
      }
    }
  }
  // Tile 6 would need 7 execution tiles (tiles + 3) where only 6 (tiles + 2) exist.
  EXPECT_EQ(lowering->lower_tile(tiles + 2).error(),
            cg::tile::TileLoweringError(
                cg::tile::TileLoweringError::MissingExecutionTiles{tiles + 3, tiles + 2}));
}

TEST(Compile, FailuresNameTheirPass) {
  const std::uint16_t tiles = 4;
  // With 4 tiles, x is [8, 256] and the MLP output is [8, 256], so the addition type-checks and
  // fails only for lack of a routine.
  const auto kernel_failure = [] {
    Mlp m = mlp(tiles);
    const auto x = m.graph.inputs().front().value;
    const auto output = m.graph.outputs().front();
    EXPECT_TRUE(m.graph.set_outputs({*m.graph.add(output, x)}));
    return m;
  };
  const struct {
    const char* name;
    std::function<Mlp()> graph;
    std::function<void(pl::CompileOptions&)> options;
    std::function<bool(const pl::PipelineError&)> expected;
  } cases[] = {
      {"no routine for an addition", kernel_failure, [](auto&) {},
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::KernelBuildPlan>();
         return failure && failure->error.is<cg::kernel::KernelAbiError::Unavailable>();
       }},
      {"fewer execution tiles", [] { return mlp(tiles); },
       [](pl::CompileOptions& o) { o.execution_tile_count = tiles - 1; },
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::LowerTile>();
         return failure && !failure->tile &&
                failure->error.is<cg::tile::TileLoweringError::MissingExecutionTiles>();
       }},
      {"window beyond its limit", [] { return mlp(tiles); },
       [](pl::CompileOptions& o) { o.exchange_code_base = cg::tile::EXCHANGE_CODE_LIMIT - 8; },
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::LowerTile>();
         return failure && failure->error.is<cg::tile::TileLoweringError::ExchangeCodeWindow>();
       }},
      {"routine missing from the table", [] { return mlp(tiles); },
       [](pl::CompileOptions& o) { o.symbols.erase(std::string(cg::kernel::STATIC_COMPLETE)); },
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::Emit>();
         return failure && failure->tile == 0;
       }},
      {"code over the exchange rows", [] { return mlp(tiles); },
       [](pl::CompileOptions& o) {
         o.code_after_exchange_window = false;
         // Code placed at the window base lands on the exchange rows, so the reported code start
         // equals the window start.
         o.codegen.code_address = o.exchange_code_base;
       },
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::CodeOverlapsExchangeWindow>();
         return failure && failure->tile == 0 && failure->code_start == failure->window_start;
       }},
      {"code into the data", [] { return mlp(tiles); },
       [](pl::CompileOptions& o) {
         o.code_after_exchange_window = false;
         o.code_limit = cg::place::IPU21_DATA_BASE;
         // Code starts 64 bytes below the data, so any program longer than 64 bytes crosses the
         // limit.
         o.codegen.code_address = cg::place::IPU21_DATA_BASE - 64;
       },
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::CodeBeyondLimit>();
         return failure && failure->tile == 0 && failure->limit == cg::place::IPU21_DATA_BASE &&
                failure->code_end > cg::place::IPU21_DATA_BASE;
       }},
      {"code into the routines", [] { return mlp(tiles); },
       [](pl::CompileOptions& o) { o.code_limit = o.exchange_code_base; },
       [](const pl::PipelineError& e) {
         const auto* failure = e.get_if<pl::PipelineError::CodeBeyondLimit>();
         return failure && failure->limit == compile_options().exchange_code_base;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mlp m = c.graph();
    // Fresh options for each case keep one case's edits out of the next.
    auto options = compile_options();
    c.options(options);
    const auto compiled = pl::compile(m.graph, m.config, options);
    ASSERT_FALSE(compiled);
    EXPECT_TRUE(c.expected(compiled.error())) << compiled.error();
  }
}

TEST(Compile, CodeSpaceIsCheckedAgainstWindowAndData) {
  // Code from 0x4E000 to 0x4F000, directly after the window at 0x4D000 to 0x4E000, is accepted.
  EXPECT_TRUE(pl::check_code_space(0, 0x4E000, 0x4F000, 0x4D000, 0x4E000));
  // Code ending exactly at the window's start touches it but does not overlap it.
  EXPECT_TRUE(pl::check_code_space(0, 0x4C000, 0x4D000, 0x4D000, 0x4E000));
  EXPECT_TRUE(pl::check_code_space(0, 0x4E000, cg::place::IPU21_DATA_BASE, 0x4D000, 0x4E000));
  // Ending 4 bytes into the window is refused.
  EXPECT_FALSE(pl::check_code_space(0, 0x4C000, 0x4D004, 0x4D000, 0x4E000));
  // One byte past the data base is refused.
  EXPECT_FALSE(pl::check_code_space(3, 0x4E000, cg::place::IPU21_DATA_BASE + 1, 0x4D000, 0x4E000));
  // With the sixth argument 0x50000, code may end exactly there but not 4 bytes beyond it.
  EXPECT_TRUE(pl::check_code_space(0, 0x4E000, 0x50000, 0x4D000, 0x4E000, 0x50000));
  EXPECT_FALSE(pl::check_code_space(0, 0x4E000, 0x50004, 0x4D000, 0x4E000, 0x50000));
  // Even with a larger sixth argument of 0x60000, code ending at 0x58700 is refused.
  EXPECT_FALSE(pl::check_code_space(0, 0x4E000, 0x58700, 0x4D000, 0x4E000, 0x60000));
}

}  // namespace
}  // namespace orvik::test
