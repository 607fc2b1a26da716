/*
 * Resolves a tile's work list into references: exchanges stay as ids, while local copies, kernel
 * runs and repeat runs become pointers into the program's own stores. Assertions check that each
 * id is in range, and the tile overload hands its tile's list to the list overload.
 */
#include "orvik/codegen/low/program.hpp"

#include "orvik/support/assert.hpp"

namespace orvik::codegen::low {

std::vector<TileWorkRef> LowProgram::work(const TileWorkList& list) const {
  std::vector<TileWorkRef> refs;
  refs.reserve(list.work.size());
  for (const TileWork& entry : list.work) {
    if (const auto* exchange = entry.get_if<TileWork::Exchange>()) {
      refs.push_back(TileWorkRef::Exchange{exchange->id});
    } else if (const auto* copy = entry.get_if<TileWork::LocalCopy>()) {
      ORVIK_ASSERT(copy->id.index() < local_copies.size());
      refs.push_back(TileWorkRef::LocalCopy{&local_copies[copy->id.index()]});
    } else if (const auto* kernel = entry.get_if<TileWork::Kernel>()) {
      ORVIK_ASSERT(kernel->id.index() < kernel_runs.size());
      refs.push_back(TileWorkRef::Kernel{&kernel_runs[kernel->id.index()]});
    } else {
      // Any entry that is none of the three earlier kinds is taken to be a repeat; std::get throws
      // if the variant holds something else.
      const auto& repeat = std::get<TileWork::Repeat>(entry.variant);
      ORVIK_ASSERT(repeat.id.index() < repeat_runs.size());
      refs.push_back(TileWorkRef::Repeat{&repeat_runs[repeat.id.index()]});
    }
  }
  return refs;
}

std::vector<TileWorkRef> LowProgram::work(std::uint16_t tile) const {
  ORVIK_ASSERT(tile < tiles.size());
  return work(tiles[tile]);
}

}  // namespace orvik::codegen::low
