#pragma once
// Tile program lowering: every tile's work list becomes its address-resolved
// TileProgram.

#include "orvik/codegen/tile/copy_call.hpp"
#include "orvik/codegen/tile/error.hpp"
#include "orvik/codegen/tile/lowering.hpp"
