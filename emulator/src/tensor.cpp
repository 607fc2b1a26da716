/*
 * Prints a tensor as its shape, then its values comma-separated in braces; a tensor with no values
 * prints " {}" after the shape.
 */
#include "orvik/emulator/tensor.hpp"

#include <ostream>

namespace orvik::emulator {

std::ostream& operator<<(std::ostream& os, const Tensor& tensor) {
  os << tensor.shape << " {";
  for (std::size_t i = 0; i < tensor.values.size(); ++i)
    os << (i == 0 ? "" : ", ") << tensor.values[i];
  return os << '}';
}

}  // namespace orvik::emulator
