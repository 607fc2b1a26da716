#pragma once
// Tile lowering: the tile-level program of shards, kernel runs, local copies,
// exchange phases and per-tile work lists, the sharding rules, and the
// lowering state.

#include "orvik/codegen/low/error.hpp"
#include "orvik/codegen/low/ids.hpp"
#include "orvik/codegen/low/program.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/codegen/low/sharding.hpp"
#include "orvik/codegen/low/state.hpp"
#include "orvik/codegen/low/work.hpp"
