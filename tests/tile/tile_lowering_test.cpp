// Tile program lowering of hand-built programs with hand-placed shards:
// the exchange-code window, filler tiles, copies and repeats.
#include <gtest/gtest.h>

#include "orvik/codegen/kernel/routines.hpp"
#include "orvik/codegen/tile.hpp"
#include "orvik/exchange/encoding.hpp"
#include "place/program_builder.hpp"

namespace orvik::test {
namespace {

namespace tl = codegen::tile;
using codegen::ComputeStep;
using codegen::ExchangeStep;
using codegen::RepeatStep;
using codegen::TileAddress;
using codegen::TileProgram;
using codegen::TileStep;
using codegen::exchange::PhysicalExchangePhase;
using tl::TileLoweringError;

// A row of `words` words: entry, delays, return.
std::vector<std::uint32_t> active_row(std::size_t words) {
  // Every word starts as delay(1) and only the two ends are then overwritten, so the row needs at
  // least two words: with one, the return overwrites the entry.
  std::vector<std::uint32_t> row(words, ::orvik::exchange::delay(1));
  row.front() = ::orvik::exchange::EXCHANGE_ROW_ENTRY;
  row.back() = ::orvik::exchange::EXCHANGE_ROW_RETURN;
  return row;
}

// Each test edits the builder, placement, physical phases and kernel plan in place and then lowers
// them. `lowering` and `lower` read these members as they stand at the call. A test that must
// start over for each case copies them first and restores them afterwards.
struct TileLowering : ::testing::Test {
  // The program spans two tiles, which is why one execution tile is too few in
  // ExecutionTilesCoverTheProgram and why rows exist only for tiles 0 and 1.
  ProgramBuilder b{2};
  codegen::place::Placement placement;
  std::vector<PhysicalExchangePhase> phases;
  codegen::kernel::KernelBuildPlan kernels;

  // A phase on every top-level list (or on `body` only) whose tile 0 row has
  // `words` words and every other tile's row is inactive.
  ExchangePhaseId phase(std::size_t words, TileWorkList* body = nullptr) {
    // The next phase index. With `body`, the phase is appended by hand and its work goes into
    // `body` alone, so the top-level lists never run it directly.
    ExchangePhaseId id{static_cast<std::uint32_t>(b.program.exchange_phases.size())};
    if (body) {
      b.program.exchange_phases.push_back(ExchangePhase{id, provenance(), {}});
      body->work.push_back(TileWork::Exchange{id});
    } else {
      // The builder assigns the id here, replacing the one computed above.
      id = b.exchange({});
    }
    // One row per program tile, all inactive, and then tile 0's is replaced; lowering takes each
    // tile's row from this vector by tile index.
    std::vector<std::vector<std::uint32_t>> rows(b.program.tile_count,
                                                 codegen::exchange::inactive_exchange_row());
    rows.front() = active_row(words);
    // Appended in creation order, so `phases[i]` is the i-th phase made;
    // PhasesSitOneAfterAnotherInTheWindow and the filler tests index it that way.
    phases.push_back(PhysicalExchangePhase{id, std::move(rows), 10});
    return id;
  }

  // The address goes into `placement`. Shards made with `b.shard` directly get none, and lowering
  // refuses copies and iterated inputs that reach them.
  LowShardId placed_shard(std::uint16_t tile, std::uint32_t address, std::uint32_t elements = 16) {
    const LowShardId id = b.shard(tile, {elements});
    placement.shard_addresses.emplace(id, address);
    return id;
  }

  // The defaults, base 0x4C000 and two execution tiles, suit the fixture's two-tile program, so
  // only the tests about the window or the tile count pass other values.
  std::expected<tl::TileProgramLowering, TileLoweringError> lowering(
      std::uint32_t base = 0x4C000, std::uint16_t execution_tiles = 2) const {
    return tl::TileProgramLowering::create(b.program, placement, phases, kernels, base,
                                           execution_tiles);
  }

  // Errors from both create and lower_tile come back through one value, so a test can compare
  // whichever stage fails; the base stays at the default.
  std::expected<TileProgram, TileLoweringError> lower(std::uint16_t tile,
                                                      std::uint16_t execution_tiles = 2) const {
    auto lowered = lowering(0x4C000, execution_tiles);
    if (!lowered) return std::unexpected(lowered.error());
    return lowered->lower_tile(tile);
  }
};

TEST_F(TileLowering, PhasesSitOneAfterAnotherInTheWindow) {
  const auto first = phase(12);
  const auto second = phase(5);
  // The base 0x4D001 moves up to 0x4D004. The 12-word first phase takes 48 bytes, so the second
  // starts at 0x4D034. The window ends 36 bytes after that, more than the 20 bytes of tile 0's
  // 5-word row there.
  const auto lowered = lowering(0x4D001);
  ASSERT_TRUE(lowered) << lowered.error();
  EXPECT_EQ(lowered->phase_addresses(),
            (std::map<ExchangePhaseId, std::uint32_t>{{first, 0x4D004}, {second, 0x4D034}}));
  EXPECT_EQ(lowered->exchange_code_start(), 0x4D004u);
  EXPECT_EQ(lowered->exchange_code_end(), 0x4D058u);

  // Every tile calls its own row of a phase at the phase's address; the row
  // is the exchange lowering's, not a copy.
  for (std::uint16_t tile : {0, 1}) {
    const auto program = lowered->lower_tile(tile);
    ASSERT_TRUE(program) << program.error();
    // One step per phase, in the order the phases were made.
    ASSERT_EQ(program->steps.size(), 2u);
    const auto& step = program->steps[1].get_if<TileStep::Exchange>()->step;
    EXPECT_EQ(step.address, 0x4D034u);
    // Pointer equality shows the row points into the fixture's `phases`, so that vector must
    // outlive the lowered programs and stay unchanged while they are used.
    EXPECT_TRUE(step.row.is_borrowed());
    EXPECT_EQ(step.row.words().data(), phases[1].rows[tile].data());
  }
}

TEST_F(TileLowering, WindowEndsAtTheLimit) {
  phase(12);
  // The 48 bytes from 0x50000 - 48 end exactly at 0x50000, which is allowed. Starting four bytes
  // later ends at 0x50004, which is refused with the start, the end and the limit.
  ASSERT_TRUE(lowering(0x50000 - 48));
  EXPECT_EQ(lowering(0x50000 - 44).error(), TileLoweringError(TileLoweringError::ExchangeCodeWindow{
                                                0x50000 - 44, 0x50004, tl::EXCHANGE_CODE_LIMIT}));
  // A window placed at 0xFFFFFFFF runs past 32 bits, and that is reported as Overflow, not as a
  // window error.
  EXPECT_EQ(lowering(0xFFFFFFFF).error(), TileLoweringError(TileLoweringError::Overflow{}));
}

TEST_F(TileLowering, ExecutionTilesCoverTheProgram) {
  phase(9);
  // create checks the count against the two-tile program; the error carries 2 tiles needed and 1
  // given.
  EXPECT_EQ(lowering(0x4C000, 1).error(),
            TileLoweringError(TileLoweringError::MissingExecutionTiles{2, 1}));
  // create accepts four tiles for this program, so this error comes from lower_tile: tile 4 needs
  // five execution tiles.
  EXPECT_EQ(lower(4, 4).error(), TileLoweringError(TileLoweringError::MissingExecutionTiles{5, 4}));
}

// A tile with no work of its own still runs every phase, and runs the
// phases of a repeat body as often as the working tiles do.
TEST_F(TileLowering, FillerTilesFollowThePhaseStructure) {
  const auto before = phase(9);
  TileWorkList body0{0, {}};
  // The inside phase exists only in tile 0's repeat body; tile 1's body names it explicitly on the
  // next line.
  const auto inside = phase(9, &body0);
  TileWorkList body1{1, {TileWork::Exchange{inside}}};
  b.repeat(0, RepeatRun{provenance(), 5, {}, {}, {}, body0});
  b.repeat(1, RepeatRun{provenance(), 5, {}, {}, {}, body1});
  const auto after = phase(9);

  // Three execution tiles make tile 2 a filler: the program has no work and no physical rows for
  // it.
  const auto lowered = lowering(0x4C000, 3);
  ASSERT_TRUE(lowered) << lowered.error();
  const auto filler = lowered->lower_tile(2);
  ASSERT_TRUE(filler) << filler.error();
  const auto& addresses = lowered->phase_addresses();
  const ExchangeStep inactive_before{
      addresses.at(before), codegen::exchange::inactive_exchange_row(), {}};
  const ExchangeStep inactive_inside{
      addresses.at(inside), codegen::exchange::inactive_exchange_row(), {}};
  const ExchangeStep inactive_after{
      addresses.at(after), codegen::exchange::inactive_exchange_row(), {}};
  // The filler repeats the inside phase five times, as tiles 0 and 1 do, between the phases before
  // and after the repeat.
  EXPECT_EQ(filler->steps,
            (std::vector<TileStep>{inactive_before, RepeatStep{5, {}, {inactive_inside}, {}},
                                   inactive_after}));
  // A repeat holding only inactive exchanges counts as inactive.
  EXPECT_FALSE(TileStep(filler->steps[1]).is_active());
}

TEST_F(TileLowering, FillerTilesWithoutRepeatsRunEveryPhaseInOrder) {
  phase(9);
  phase(12);
  const auto lowered = lowering(0x4C000, 4);
  ASSERT_TRUE(lowered) << lowered.error();
  // Tiles 2 and 3 both lie beyond the program, and each runs the two phases in order with inactive
  // rows.
  for (std::uint16_t tile : {2, 3}) {
    const auto filler = lowered->lower_tile(tile);
    ASSERT_TRUE(filler) << filler.error();
    ASSERT_EQ(filler->steps.size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const auto& step = filler->steps[i].get_if<TileStep::Exchange>()->step;
      EXPECT_EQ(step.address, lowered->phase_addresses().at(phases[i].id));
      EXPECT_EQ(step.row, codegen::exchange::inactive_exchange_row());
    }
  }
}

TEST_F(TileLowering, CopiesUsePlacedAddressesAndTheirAlignment) {
  const auto source = placed_shard(0, 0x60000, 64);
  const auto destination = placed_shard(0, 0x61000, 64);
  // The source 0x60000 + 8 and the destination 0x61000 + 16 are both 8-aligned, so the 64-bit
  // routine is chosen. The next copy's source, 0x60004, is only 4-aligned, so the 32-bit routine
  // is chosen, with 96 / 4 = 24 as its argument.
  b.copy(0, LocalCopy{source, 8, destination, 16, 96});
  b.copy(0, LocalCopy{source, 4, destination, 16, 96});
  const auto program = lower(0);
  ASSERT_TRUE(program) << program.error();
  ASSERT_EQ(program->steps.size(), 2u);
  EXPECT_EQ(program->steps[0], TileStep(ComputeStep{std::string(codegen::kernel::COPY_U64),
                                                    TileAddress::Absolute{0x61010},
                                                    {TileAddress::Absolute{0x60008}},
                                                    {2, 0},
                                                    {}}));
  EXPECT_EQ(program->steps[1], TileStep(ComputeStep{std::string(codegen::kernel::STATIC_COPY_U32),
                                                    TileAddress::Absolute{0x61010},
                                                    {TileAddress::Absolute{0x60004}},
                                                    {24},
                                                    {}}));
}

TEST_F(TileLowering, CopiesThatCannotBeCalledAreRefused) {
  const auto source = placed_shard(0, 0x60000, 64);
  const auto destination = placed_shard(0, 0x61000, 64);
  const auto unplaced = b.shard(0, {16});
  const LocalCopy copies[] = {
      {source, 2, destination, 0, 64},           // half-word source
      {source, 0, destination, 0, 6},            // no routine copies 6 bytes
      {unplaced, 0, destination, 0, 64},         // no address
      {source, 0xFFFFFFFF, destination, 0, 64},  // address overflow
  };
  // Each bad copy is added to a copy of the builder and undone afterwards, so no case's copy can
  // make the next case fail.
  for (const LocalCopy& copy : copies) {
    ProgramBuilder saved = b;
    b.copy(0, copy);
    // The error repeats tile 0 and the copy's fields verbatim, whichever check refused the copy.
    EXPECT_EQ(lower(0).error(), TileLoweringError(TileLoweringError::InvalidLocalCopy{
                                    0, copy.source, copy.source_offset, copy.destination,
                                    copy.destination_offset, copy.bytes}));
    b = saved;
  }
}

// Inside a repeat, a copy from an iterated input follows the input's
// pointer: a copy from the placed address would read iteration 0 every time.
TEST_F(TileLowering, CopiesInARepeatFollowItsPointers) {
  const auto first = placed_shard(0, 0x60000, 64);
  const auto second = placed_shard(0, 0x60100, 64);
  // Not placed: inside the body it stands for `first` and then `second` through the iterated
  // pointer.
  const auto argument = b.shard(0, {64});
  const auto destination = placed_shard(0, 0x61000, 64);
  TileWorkList body{0, {}};
  b.copy(0, LocalCopy{argument, 8, destination, 0, 48}, &body);
  // Each stride gets its own repeat on a saved builder; the body and its copy are shared.
  for (std::uint32_t stride : {0x100u, 0x104u}) {
    ProgramBuilder saved = b;
    b.repeat(0, RepeatRun{provenance(), 2, {}, {}, {{{first, second}, argument, stride, 4}}, body});
    const auto program = lower(0);
    ASSERT_TRUE(program) << program.error();
    const auto& repeat = program->steps.front().get_if<TileStep::Repeat>()->step;
    // The pointer starts at the first element's placed address and moves by the given stride; with
    // 0x104, `second`'s own address 0x60100 plays no part.
    EXPECT_EQ(repeat.iterated_pointers, (std::vector<codegen::RepeatPointer>{{0x60000, stride}}));
    ASSERT_EQ(repeat.body.size(), 1u);
    const auto& copy = repeat.body.front().get_if<TileStep::Compute>()->step;
    // Pointer 0 plus the copy's source offset of 8.
    EXPECT_EQ(copy.input_addresses, (std::vector<TileAddress>{TileAddress::RepeatPointer{0, 8}}));
    EXPECT_EQ(copy.output_address, TileAddress(TileAddress::Absolute{0x61000}));
    // A stride that is not a multiple of 8 leaves later iterations 4-aligned.
    EXPECT_EQ(copy.symbol,
              stride == 0x100 ? codegen::kernel::COPY_U64 : codegen::kernel::STATIC_COPY_U32);
    b = saved;
  }
}

TEST_F(TileLowering, RepeatsThatCannotBeLoweredAreRefused) {
  const auto first = placed_shard(0, 0x60000);
  const auto unplaced = b.shard(0, {16});
  const auto argument = b.shard(0, {16});
  // No phase is made in this test, so id 7 names none; each case adds at most one phase.
  const auto unknown_phase = ExchangePhaseId{7};
  // Each case fills a fresh repeat body, and where needed the builder and the physical phases,
  // through `body`, and names the error that tile 0 must then give.
  const struct {
    const char* name;
    std::vector<RepeatIterated> iterated;
    std::function<void(ProgramBuilder&, TileWorkList&, std::vector<PhysicalExchangePhase>&)> body;
    TileLoweringError error;
  } cases[] = {
      {"nested repeat",
       {},
       [](ProgramBuilder& p, TileWorkList& body, auto&) {
         // The nested run takes index 0 because the builder holds no other repeat when a case
         // runs; the outer repeat is added after this.
         p.program.repeat_runs.push_back(RepeatRun{provenance(), 2, {}, {}, {}, {0, {}}});
         body.work.push_back(TileWork::Repeat{RepeatRunId{0}});
       },
       TileLoweringError::NestedRepeat{}},
      {"iterated input without shards",
       {{{}, argument, 64, 4}},
       [](auto&, auto&, auto&) {},
       TileLoweringError::InvalidRepeat{}},
      {"unplaced first element",
       {{{unplaced}, argument, 64, 4}},
       [](auto&, auto&, auto&) {},
       TileLoweringError::InvalidRepeat{}},
      {"unknown phase",
       {},
       [&](auto&, TileWorkList& body, auto&) {
         body.work.push_back(TileWork::Exchange{unknown_phase});
       },
       TileLoweringError::UnknownExchange{}},
      {"exchange from an iterated input",
       {{{first}, argument, 64, 4}},
       [&](ProgramBuilder& p, TileWorkList& body, std::vector<PhysicalExchangePhase>& rows) {
         const ExchangePhaseId id{static_cast<std::uint32_t>(p.program.exchange_phases.size())};
         // The phase's one logical exchange involves the iterated `argument`; its rows are given
         // for both tiles and are active, so only the iterated input can cause the refusal.
         p.program.exchange_phases.push_back(
             ExchangePhase{id, provenance(), {LogicalExchange{p.full(argument), {first}}}});
         body.work.push_back(TileWork::Exchange{id});
         rows.push_back(PhysicalExchangePhase{id, {active_row(9), active_row(9)}, 10});
       },
       TileLoweringError::IteratedExchange{}},
      {"phase without a row for the tile",
       {},
       [](ProgramBuilder& p, TileWorkList& body, std::vector<PhysicalExchangePhase>& rows) {
         const ExchangePhaseId id{static_cast<std::uint32_t>(p.program.exchange_phases.size())};
         p.program.exchange_phases.push_back(ExchangePhase{id, provenance(), {}});
         body.work.push_back(TileWork::Exchange{id});
         // There are no rows at all, so tile 0 finds none and the error names tile 0.
         rows.push_back(PhysicalExchangePhase{id, {}, 10});
       },
       TileLoweringError::MissingExchangeRow{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramBuilder saved = b;
    const auto saved_phases = phases;
    TileWorkList body{0, {}};
    c.body(b, body, phases);
    // Every case runs inside a two-iteration repeat on tile 0, with the case's own iterated
    // inputs.
    b.repeat(0, RepeatRun{provenance(), 2, {}, {}, c.iterated, body});
    const auto lowered = lowering();
    // create succeeds for every case: these errors are found only when tile 0 is lowered.
    ASSERT_TRUE(lowered) << lowered.error();
    EXPECT_EQ(lowered->lower_tile(0).error(), c.error);
    // A tile's failure leaves the lowering usable for the others.
    EXPECT_TRUE(lowered->lower_tile(1));
    b = saved;
    // Cases append to `phases` too, so it is restored along with the builder.
    phases = saved_phases;
  }
}

}  // namespace
}  // namespace orvik::test
