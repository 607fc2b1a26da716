#pragma once
// The whole compile in one call, from a graph to every tile's machine code.

#include "orvik/codegen/pipeline/compile.hpp"
