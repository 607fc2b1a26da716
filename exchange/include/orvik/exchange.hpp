#pragma once
// The exchange library: instruction words and their decoder, fabric timing,
// exchange plans, the per-tile row builder and the check of a phase's rows.

#include "orvik/exchange/decode.hpp"
#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/error.hpp"
#include "orvik/exchange/plan.hpp"
#include "orvik/exchange/row_builder.hpp"
#include "orvik/exchange/row_check.hpp"
#include "orvik/exchange/timing.hpp"
#include "orvik/exchange/topology.hpp"
