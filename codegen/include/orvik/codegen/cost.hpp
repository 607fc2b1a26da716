#pragma once
// The cycle cost model: the interface the planner uses and the IPU21 model.

#include "orvik/codegen/cost/cost_model.hpp"
#include "orvik/codegen/cost/ipu21_cost_model.hpp"
#include "orvik/codegen/cost/throughput.hpp"
