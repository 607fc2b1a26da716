#pragma once
// The tile program model: the records passed from the lowering passes to
// the emitter, and the emitter's result.

#include "orvik/codegen/program/error.hpp"
#include "orvik/codegen/program/generated.hpp"
#include "orvik/codegen/program/host.hpp"
#include "orvik/codegen/program/registers.hpp"
#include "orvik/codegen/program/tile_program.hpp"
