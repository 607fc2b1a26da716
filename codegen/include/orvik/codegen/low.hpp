#pragma once
// Tile lowering: the tile-level program of shards, kernel runs, local copies,
// exchange phases and per-tile work lists, the sharding rules, the lowering
// state, the operation lowerings, the entry point and a verifier.

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/gemm_lowering.hpp"
#include "orvik/codegen/low/ids.hpp"
#include "orvik/codegen/low/lowering.hpp"
#include "orvik/codegen/low/pointwise_lowering.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/low/repeat_lowering.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/codegen/low/sharding.hpp"
#include "orvik/codegen/low/state.hpp"
#include "orvik/codegen/low/verify.hpp"
#include "orvik/codegen/low/work.hpp"
