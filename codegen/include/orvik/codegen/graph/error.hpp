#pragma once
// GraphError, the error of every graph-building call.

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
  // A repeat names a sequence that does not exist.
  struct UnknownSequence {
    ValueSequenceId sequence;
    ORVIK_FIELDS(UnknownSequence, sequence)
  };
  // A repeat has a count of 0.
  struct EmptyRepeat {
    ORVIK_FIELDS(EmptyRepeat)
  };
  // An iterated sequence has fewer values than the repeat count.
  struct ShortSequence {
    ValueSequenceId sequence;
    std::size_t available;
    std::uint32_t required;
    ORVIK_FIELDS(ShortSequence, sequence, available, required)
  };
  // A body yields a different number of values than there are carried
  // values.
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
  // The member at `entry` has a different shape from the first member.
  struct SequenceShape {
    std::size_t entry;
    ORVIK_FIELDS(SequenceShape, entry)
  };
  // The yield at `index` has a different shape from its carried value.
  struct YieldShape {
    std::size_t index;
    ORVIK_FIELDS(YieldShape, index)
  };

  ORVIK_TAGGED(GraphError, EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence,
               YieldArity, InvalidShape, SequenceShape, YieldShape)
};

}  // namespace orvik::codegen::graph
