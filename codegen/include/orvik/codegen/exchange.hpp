#pragma once
// Exchange lowering: the physical exchange rows of a placed program, and the
// check that they deliver what the program's exchange phases ask for.

#include "orvik/codegen/exchange/lowering.hpp"
#include "orvik/codegen/exchange/verify.hpp"
