#pragma once
// The planned program: tensor types, formats and layouts, and (as they are
// built) operator candidates, configuration, plan validation and the planner.

#include "orvik/codegen/mid/candidate.hpp"
#include "orvik/codegen/mid/explain.hpp"
#include "orvik/codegen/mid/layout_error.hpp"
#include "orvik/codegen/mid/mid_graph.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/pipeline_config.hpp"
#include "orvik/codegen/mid/plan.hpp"
#include "orvik/codegen/mid/planner.hpp"
#include "orvik/codegen/mid/requirement.hpp"
#include "orvik/codegen/mid/tensor_axis.hpp"
#include "orvik/codegen/mid/tensor_type.hpp"
