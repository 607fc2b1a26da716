#pragma once
// Kernels: calling conventions and symbols, the kernel build plan, the
// materialized kernel calls and the routine library's names and registers.

#include "orvik/codegen/kernel/abi.hpp"
#include "orvik/codegen/kernel/build_plan.hpp"
#include "orvik/codegen/kernel/materialize.hpp"
#include "orvik/codegen/kernel/routines.hpp"
