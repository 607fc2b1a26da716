#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvik/codegen/graph/ids.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::graph {

struct GraphError {
  // An input or sequence name is empty.
  struct EmptyName {
    ORVIK_FIELDS(EmptyName)
  };
  // An operand, sequence member, output or yield is not a visible value.
  struct UnknownValue {
    ValueId value;
    ORVIK_FIELDS(UnknownValue, value)
  };
  struct UnknownSequence {
    ValueSequenceId sequence;
    ORVIK_FIELDS(UnknownSequence, sequence)
  };
  struct EmptyRepeat {
    ORVIK_FIELDS(EmptyRepeat)
  };
  struct ShortSequence {
    ValueSequenceId sequence;
    std::size_t available;
    std::uint32_t required;
    ORVIK_FIELDS(ShortSequence, sequence, available, required)
  };
  struct YieldArity {
    std::size_t expected;
    std::size_t actual;
    ORVIK_FIELDS(YieldArity, expected, actual)
  };
  // Shape inference failed; the message is one of the inference texts.
  struct InvalidShape {
    std::string message;
    ORVIK_FIELDS(InvalidShape, message)
  };
  struct SequenceShape {
    std::size_t entry;
    ORVIK_FIELDS(SequenceShape, entry)
  };
  struct YieldShape {
    std::size_t index;
    ORVIK_FIELDS(YieldShape, index)
  };

  ORVIK_TAGGED(GraphError, EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence,
               YieldArity, InvalidShape, SequenceShape, YieldShape)
};

}  // namespace orvik::codegen::graph
