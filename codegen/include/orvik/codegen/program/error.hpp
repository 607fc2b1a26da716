#pragma once
// CodegenError, the error of the emitter and its instruction builder.

#include <string>
#include <string_view>
#include <utility>

#include "orvik/exchange/error.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen {

// The error of the emitter and its instruction builder.
struct CodegenError {
  // An instruction operand did not fit its field.
  struct Exchange {
    ::orvik::exchange::ExchangeError error;
    ORVIK_FIELDS(Exchange, error)
  };
  // The program, symbols, host phases or options are malformed; the message
  // says how.
  struct Invalid {
    std::string message;
    ORVIK_FIELDS(Invalid, message)
  };
  ORVIK_TAGGED(CodegenError, Exchange, Invalid)

  // Encoder errors propagate unchanged, wrapped in Exchange.
  CodegenError(::orvik::exchange::ExchangeError error) : variant(Exchange{std::move(error)}) {}
};

// CodegenError::Invalid carrying `message`.
[[nodiscard]] inline CodegenError invalid(std::string_view message) {
  return CodegenError::Invalid{std::string(message)};
}

}  // namespace orvik::codegen
