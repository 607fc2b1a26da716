#pragma once
// Memory placement: shard addresses in tile memory, the per-tile allocator,
// and a verifier of placements.

#include "orvik/codegen/place/arena.hpp"
#include "orvik/codegen/place/disjoint_sets.hpp"
#include "orvik/codegen/place/error.hpp"
#include "orvik/codegen/place/memory_map.hpp"
#include "orvik/codegen/place/placement.hpp"
#include "orvik/codegen/place/shard_address_map.hpp"
#include "orvik/codegen/place/verify.hpp"
