#pragma once
// Physical storage mapping: shard storage sizes and the byte spans of views.

#include "orvik/codegen/storage/byte_layout.hpp"
