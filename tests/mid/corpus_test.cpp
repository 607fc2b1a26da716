// The plans and log events of a corpus of graphs, recorded as digests of
// their printed form: any change in what the planner chooses or reports, down
// to a single event field, shows up here. Reworking how the planner searches
// must keep every entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/codegen/cost.hpp"
#include "orvik/codegen/graph.hpp"
#include "orvik/codegen/mid.hpp"
#include "orvik/log.hpp"
#include "orvik/support/expected.hpp"

namespace orvik::codegen::mid {
namespace {

using graph::ComputeGraph;
using graph::ValueId;

// The precision given to every host input by open_inputs.
const Precision F16 = Precision::F16{};

// A graph together with the pipeline configuration it is lowered under.
struct Planned {
  ComputeGraph graph;
  PipelineConfig config;
};

// Each host input is made an automatic F16 input. The config is moved into with_automatic_input
// and its result assigned back, one input at a time.
void open_inputs(Planned& p) {
  for (const graph::GraphInput& input : p.graph.inputs())
    p.config = std::move(p.config).with_automatic_input(input.value, F16);
}

// x [rows, model]; GEMM with W1 [model, hidden], GELU, GEMM with W2
// [hidden, model], add x.
Planned mlp(std::uint32_t rows, std::uint32_t model, std::uint32_t hidden, std::uint16_t tiles) {
  Planned p{{}, PipelineConfig(tiles)};
  const auto x = *p.graph.host_input("x", {rows, model});
  const auto w1 = *p.graph.parameter("W1", {model, hidden});
  const auto w2 = *p.graph.parameter("W2", {hidden, model});
  // Builder results are dereferenced unchecked. The shapes are chosen so that each GEMM's inner
  // sizes match: model with model, then hidden with hidden.
  const auto h = *p.graph.gelu(*p.graph.gemm(x, w1));
  // EXPECT rather than ASSERT, because this helper returns a value.
  EXPECT_TRUE(p.graph.set_outputs({*p.graph.add(*p.graph.gemm(h, w2), x)}));
  open_inputs(p);
  return p;
}

// x [rows, model], then `layers` times GEMM with one shared W [model, model]
// and GELU.
Planned chain(std::uint32_t layers, std::uint32_t rows, std::uint32_t model, std::uint16_t tiles) {
  Planned p{{}, PipelineConfig(tiles)};
  ValueId y = *p.graph.host_input("x", {rows, model});
  const auto w = *p.graph.parameter("W", {model, model});
  // Every layer multiplies by the same W. Because W is model x model, each GELU result can feed
  // the next GEMM.
  for (std::uint32_t i = 0; i < layers; ++i) y = *p.graph.gelu(*p.graph.gemm(y, w));
  EXPECT_TRUE(p.graph.set_outputs({y}));
  open_inputs(p);
  return p;
}

// Query, key and value [heads, rows, width]; flash attention, then a
// [width, 64] projection.
Planned attention(std::uint32_t heads, std::uint32_t rows, std::uint32_t width,
                  std::uint16_t tiles) {
  Planned p{{}, PipelineConfig(tiles)};
  const auto q = *p.graph.host_input("q", {heads, rows, width});
  const auto k = *p.graph.host_input("k", {heads, rows, width});
  const auto v = *p.graph.host_input("v", {heads, rows, width});
  const auto w = *p.graph.parameter("w", {width, 64});
  // The attention result has shape [heads, rows, width], so the projection is a batched GEMM
  // giving [heads, rows, 64].
  EXPECT_TRUE(p.graph.set_outputs({*p.graph.gemm(*p.graph.flash_attention(q, k, v), w)}));
  open_inputs(p);
  return p;
}

// acc <- gelu(acc x W) + x[i] over a sequence of `count` inputs, then a GEMM
// of the result with W outside the repeat.
Planned accumulate(std::uint32_t count, std::uint32_t side, std::uint16_t tiles) {
  Planned p{{}, PipelineConfig(tiles)};
  const auto acc = *p.graph.host_input("acc", {side, side});
  const auto w = *p.graph.parameter("W", {side, side});
  std::vector<ValueId> xs;
  for (std::uint32_t i = 0; i < count; ++i)
    xs.push_back(*p.graph.host_input("x" + std::to_string(i), {side, side}));
  // x0 to x{count-1} become one sequence, which the repeat walks one element per iteration.
  const auto sequence = *p.graph.value_sequence("xs", xs);
  auto body = [](graph::RegionBuilder& region, const graph::RepeatArguments& args)
      -> std::expected<std::vector<ValueId>, graph::GraphError> {
    // The body computes carried[0] x invariants[0] and then adds iterated[0]. ORVIK_TRY returns
    // the first graph error from the body.
    ORVIK_TRY(product, region.gemm(args.carried[0], args.invariants[0]));
    ORVIK_TRY(sum, region.add(product, args.iterated[0]));
    return std::vector<ValueId>{sum};
  };
  // The repeat is called with the count, the carried acc, the invariant W and the sequence. Its
  // first result, the final carried value, is kept.
  const auto r = p.graph.repeat(count, {acc}, {w}, {sequence}, body)->front();
  // The repeat's result is an output both directly and through a second GEMM with the same W.
  EXPECT_TRUE(p.graph.set_outputs({r, *p.graph.gemm(r, w)}));
  open_inputs(p);
  return p;
}

// Only the planning beam width changes; the graph and the other settings are kept.
Planned with_beam(Planned p, std::size_t width) {
  p.config = std::move(p.config).with_planning_beam_width(width);
  return p;
}

struct Entry {
  std::string_view name;
  std::function<Planned()> build;
  // FNV-1a digest and length of the printed plan or error followed by every
  // log event at trace level.
  std::uint64_t digest;
  std::size_t bytes;
};

// Each byte is XORed into the hash before the multiply, which is the 1a order. Unsigned 64-bit
// arithmetic wraps on overflow, and reading through unsigned char keeps bytes of 0x80 and above
// from sign-extending.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

std::string planning_record(const Planned& p) {
  std::ostringstream out;
  std::expected<MidGraph, LoweringError> planned = std::unexpected(LoweringError::EmptyTileGroup{});
  {
    // At trace level, every event of the lowering goes into the same stream as the plan.
    log::StreamSubscriber events(out, log::Level::Trace);
    log::ScopedSubscriber scope(events);
    planned = lower(p.graph, p.config, cost::Ipu21CostModel());
  }
  // A refused lowering still yields a record by printing its error, which is how the "_refused"
  // entries are pinned.
  if (planned)
    out << *planned << '\n';
  else
    out << planned.error() << '\n';
  return out.str();
}

// The default-config mlp(256, 256, 512, 4) entry and its beam-64 entry share a digest and a
// length, so their records are identical.
const Entry CORPUS[] = {
    {"mlp_2944x1024_h2048_t1472", [] { return mlp(2944, 1024, 2048, 1472); }, 0x96bd2a1f0f90cf3bULL,
     349876},
    {"mlp_128x1024_h2048_t64", [] { return mlp(128, 1024, 2048, 64); }, 0x7a60dd73d66e8b7cULL,
     178389},
    {"mlp_512x1024_h2048_t256", [] { return mlp(512, 1024, 2048, 256); }, 0x2ff0b93a3a4525bbULL,
     194436},
    {"mlp_256x256_h512_t4_beam1", [] { return with_beam(mlp(256, 256, 512, 4), 1); },
     0x91ed68d39834478aULL, 34864},
    {"mlp_256x256_h512_t4_beam4", [] { return with_beam(mlp(256, 256, 512, 4), 4); },
     0x877fe22c3ea35ea4ULL, 51430},
    {"mlp_256x256_h512_t4_beam16", [] { return mlp(256, 256, 512, 4); }, 0xb47564c32b68375cULL,
     75265},
    {"mlp_256x256_h512_t4_beam64", [] { return with_beam(mlp(256, 256, 512, 4), 64); },
     0xb47564c32b68375cULL, 75265},
    {"mlp_128x1024_h2048_t64_beam64", [] { return with_beam(mlp(128, 1024, 2048, 64), 64); },
     0x10162526d8e1d6deULL, 328387},
    {"mlp_2944x1024_h4096_t1472_refused", [] { return mlp(2944, 1024, 4096, 1472); },
     0x1e4216b0d8c197a6ULL, 386255},
    {"mlp_1472x1024_h4096_t1472_refused", [] { return mlp(1472, 1024, 4096, 1472); },
     0xe3c8f539e908f459ULL, 368988},
    {"attention_16x1472x16_t1472", [] { return attention(16, 1472, 16, 1472); },
     0x9a6e66a516d278b4ULL, 11205},
    {"attention_16x1472x64_t1472_refused", [] { return attention(16, 1472, 64, 1472); },
     0xe4ea9ae6c85ded07ULL, 8011},
    {"attention_4x256x32_t16_beam4", [] { return with_beam(attention(4, 256, 32, 16), 4); },
     0x92feffecb17a35a7ULL, 11099},
    {"accumulate_3x256_t4", [] { return accumulate(3, 256, 4); }, 0xdb8cc1f90bb9da64ULL, 27941},
    {"accumulate_2x128_t16_beam1", [] { return with_beam(accumulate(2, 128, 16), 1); },
     0x55ea8740b240f9afULL, 27563},
    {"chain_1_2944x1024_t1472", [] { return chain(1, 2944, 1024, 1472); }, 0xad5c73d27769729cULL,
     179289},
    {"chain_2_2944x1024_t1472", [] { return chain(2, 2944, 1024, 1472); }, 0x11476e4343fb5516ULL,
     353320},
    {"chain_1_128x1024_t64", [] { return chain(1, 128, 1024, 64); }, 0x7c5f103ad7c75eb6ULL, 41735},
    {"chain_4_128x1024_t64", [] { return chain(4, 128, 1024, 64); }, 0x4e786be25adbd2d3ULL, 163945},
    {"chain_8_128x1024_t64_beam4", [] { return with_beam(chain(8, 128, 1024, 64), 4); },
     0x46116fddd5cc08e2ULL, 167154},
    {"chain_4_256x256_t4_beam64", [] { return with_beam(chain(4, 256, 256, 4), 64); },
     0xcd242166a9cc450cULL, 56543},
    {"chain_16_256x256_t4_beam1", [] { return with_beam(chain(16, 256, 256, 4), 1); },
     0x4c67921bab67754fULL, 137645},
    {"chain_32_256x256_t4_beam1", [] { return with_beam(chain(32, 256, 256, 4), 1); },
     0x7d6ebb1145e61ae1ULL, 273757},
    {"chain_32_256x256_t4_beam4", [] { return with_beam(chain(32, 256, 256, 4), 4); },
     0x4b68d695290fa77eULL, 168176},
};

TEST(PlannerCorpus, PlansAndEventsAreUnchanged) {
  for (const Entry& entry : CORPUS) {
    // Each failure is tagged with the entry's name.
    SCOPED_TRACE(entry.name);
    const std::string record = planning_record(entry.build());
    const std::uint64_t digest = fnv1a(record);
    // Both the digest and the byte length must match. On failure, the current values are printed
    // in the table's own entry form, with the digest as 16 zero-padded hex digits.
    EXPECT_TRUE(digest == entry.digest && record.size() == entry.bytes)
        << "now: {\"" << entry.name << "\", ..., 0x" << std::hex << std::setw(16)
        << std::setfill('0') << digest << std::dec << "ULL, " << record.size() << "},";
  }
}

}  // namespace
}  // namespace orvik::codegen::mid
