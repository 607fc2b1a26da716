/*
 * Prints a shard address map as {id: address, ...}, writing each key and value through print_field
 * and putting a comma only between entries.
 */
#include "orvik/codegen/place/shard_address_map.hpp"

#include <ostream>

#include "orvik/support/tagged.hpp"

namespace orvik::codegen::place {

std::ostream& operator<<(std::ostream& os, const ShardAddressMap& addresses) {
  os << '{';
  bool first = true;
  for (const auto& [id, address] : addresses) {
    if (!first) os << ", ";
    first = false;
    print_field(os, id);
    os << ": ";
    print_field(os, address);
  }
  return os << '}';
}

}  // namespace orvik::codegen::place
