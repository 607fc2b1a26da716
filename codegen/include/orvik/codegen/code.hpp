#pragma once
// The supervisor instruction builder.

#include "orvik/codegen/program/tile_code.hpp"
