// The whole pipeline against the reference: random graphs compiled,
// emulated and compared, and the main job's MLP at full scale.
#include "orvik/emulator/differential.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orvik::emulator {
namespace {

// Seeds every test run checks; `orvik_emulate random --seeds N` runs more.
constexpr std::uint64_t SEEDS = 40;

TEST(Differential, RandomGraphsMatchTheReference) {
  std::map<Outcome, std::uint64_t> outcomes;
  for (std::uint64_t seed = 0; seed < SEEDS; ++seed) {
    const GraphSpec spec = random_spec(seed);
    const CaseReport report = run_case(spec);
    ++outcomes[report.outcome];
    if (!is_failure(report.outcome)) continue;
    const GraphSpec smallest =
        shrink(spec, [](const GraphSpec& s) { return is_failure(run_case(s).outcome); });
    ADD_FAILURE() << spec << "\n  " << report.outcome << ": " << report.detail
                  << "\n  smallest failing graph: " << smallest << "\n  "
                  << run_case(smallest).detail;
  }
  // Most graphs must really run: a generator that drifted to graphs the
  // pipeline refuses would check nothing.
  EXPECT_GE(outcomes[Outcome::Match], SEEDS / 2)
      << "matched " << outcomes[Outcome::Match] << ", unavailable "
      << outcomes[Outcome::Unavailable] << ", not compiled " << outcomes[Outcome::NotCompiled];
}

// The main job's MLP on the whole card: x [2944, 512], W1 [512, 1024],
// W2 [1024, 512], every input automatic F16.
TEST(Differential, MainJobMlpAtFullScale) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too slow under the sanitizers; the debug build runs it";
#endif
  GraphSpec spec;
  spec.seed = 1;
  spec.tiles = 1472;
  spec.rows = 2944;
  spec.columns = 512;
  spec.layers = {LayerSpec::Gemm{1024}, LayerSpec::Gelu{}, LayerSpec::Gemm{512}};
  const CaseReport report = run_case(spec);
  EXPECT_EQ(report.outcome, Outcome::Match) << report.detail;
  EXPECT_EQ(report.tiles, 1472);
  EXPECT_EQ(report.stats.phases, 33u);
}

}  // namespace
}  // namespace orvik::emulator
