/*
 * Prints each fabric rule by its enumerator name, for the fabric faults the emulator reports.
 */
#include "orvik/emulator/error.hpp"

#include <ostream>

namespace orvik::emulator {

std::ostream& operator<<(std::ostream& os, FabricRule rule) {
  switch (rule) {
    case FabricRule::RowLength: return os << "RowLength";
    case FabricRule::UnknownSelector: return os << "UnknownSelector";
    case FabricRule::NothingArrives: return os << "NothingArrives";
    case FabricRule::StrayWord: return os << "StrayWord";
    case FabricRule::UntakenWord: return os << "UntakenWord";
    case FabricRule::LineConflict: return os << "LineConflict";
    case FabricRule::NoReceiveAddress: return os << "NoReceiveAddress";
    case FabricRule::LateWord: return os << "LateWord";
  }
  // A value outside the named rules, e.g. 12, prints as FabricRule(12).
  return os << "FabricRule(" << static_cast<int>(rule) << ')';
}

}  // namespace orvik::emulator
