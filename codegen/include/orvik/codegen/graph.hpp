#pragma once
// The computation graph: values, shapes, operations, regions and repeats.

#include "orvik/codegen/graph/compute_graph.hpp"
#include "orvik/codegen/graph/error.hpp"
#include "orvik/codegen/graph/ids.hpp"
#include "orvik/codegen/graph/operation.hpp"
#include "orvik/codegen/graph/shape.hpp"
#include "orvik/codegen/graph/shape_inference.hpp"
