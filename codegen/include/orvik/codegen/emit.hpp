#pragma once
// The emitter: validation and supervisor code of one tile's program.

#include "orvik/codegen/program/emit.hpp"
