/*
 * Checks the pipeline configuration: defaults derived from the tile count, and the builder methods
 * that return modified copies. A value is either fixed to a format or left to automatic choice at
 * one precision, and setting one form removes the other. The planning beam width never drops below
 * one.
 */
#include <gtest/gtest.h>

#include "orvik/codegen/mid.hpp"

namespace orvik::codegen::mid {
namespace {

TEST(PipelineConfig, DefaultsFollowTheTileCount) {
  const PipelineConfig config(4);
  EXPECT_EQ(config.target, HardwareTarget::Ipu21);
  EXPECT_EQ(config.tile_count, 4);
  EXPECT_TRUE(config.inputs.empty());
  EXPECT_TRUE(config.automatic_inputs.empty());
  // The default operator candidates are computed from the same tile count given to the
  // constructor.
  EXPECT_EQ(config.operator_candidates, default_operator_candidates(4));
  EXPECT_EQ(config.planning_beam_width, 16u);
  EXPECT_EQ(config.scheduling, SchedulingPolicy::OperatorPlans);
  EXPECT_FALSE(config.profiling.enabled);
  // A zero tile count builds; the planner refuses it.
  EXPECT_EQ(PipelineConfig(0).operator_candidates, default_operator_candidates(0));
}

// Whichever of the two builders is called last wins, and it erases the value's entry from the
// other map.
TEST(PipelineConfig, AValueIsFixedOrAutomaticNeverBoth) {
  const ValueId v{3};
  const TensorFormat format{Precision::F16{}, Layout::row_sharded(4)};
  const Precision f32 = Precision::F32{};

  const auto fixed = PipelineConfig(4).with_automatic_input(v, f32).with_input(v, format);
  EXPECT_EQ(fixed.inputs.at(v), format);
  EXPECT_FALSE(fixed.automatic_inputs.contains(v));

  const auto automatic = PipelineConfig(4).with_input(v, format).with_automatic_input(v, f32);
  EXPECT_EQ(automatic.automatic_inputs.at(v), f32);
  EXPECT_FALSE(automatic.inputs.contains(v));

  // A later entry replaces an earlier one; the source is left as it was.
  const PipelineConfig base = PipelineConfig(4).with_input(v, format);
  const TensorFormat other{f32, Layout::row_sharded(4)};
  const PipelineConfig replaced = base.with_input(v, other);
  EXPECT_EQ(replaced.inputs.at(v), other);
  EXPECT_EQ(base.inputs.at(v), format);
}

TEST(PipelineConfig, BeamWidthIsAtLeastOne) {
  // A width of zero is raised to one, so planning always keeps at least one candidate per step.
  EXPECT_EQ(PipelineConfig(4).with_planning_beam_width(0).planning_beam_width, 1u);
  EXPECT_EQ(PipelineConfig(4).with_planning_beam_width(1).planning_beam_width, 1u);
  EXPECT_EQ(PipelineConfig(4).with_planning_beam_width(40).planning_beam_width, 40u);
}

}  // namespace
}  // namespace orvik::codegen::mid
