#pragma once
// Resource estimates and memory accounting: shard sizes, GEMM traffic, the
// memory of planned operations and regions, and the IPU21 capacity test.

#include "orvik/codegen/estimate/allocation.hpp"
#include "orvik/codegen/estimate/gemm.hpp"
#include "orvik/codegen/estimate/memory.hpp"
#include "orvik/codegen/estimate/operator_memory.hpp"
#include "orvik/codegen/estimate/shard.hpp"
