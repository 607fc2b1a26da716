#pragma once
// Supervisor register conventions shared by the instruction builder, the
// emitter and the routines the generated code calls.

#include <cstdint>

namespace orvik::codegen {

// Counters and addresses being built.
inline constexpr std::uint8_t SCRATCH_REGISTER = 0;
// Output address of a compute call; run count of a host-phase call.
inline constexpr std::uint8_t OUTPUT_REGISTER = 2;
// Inputs then scalar arguments of a compute call (registers 3 to 9); run
// table and phase address of host-phase calls.
inline constexpr std::uint8_t FIRST_OPERAND_REGISTER = 3;
inline constexpr std::uint8_t LAST_OPERAND_REGISTER = 9;
// Return address of calls to the worker barrier routine.
inline constexpr std::uint8_t BARRIER_RETURN_REGISTER = 7;
// Scratch of the exchange setup.
inline constexpr std::uint8_t EXCHANGE_SETUP_REGISTER = 8;
// Return address of host-phase calls.
inline constexpr std::uint8_t HOST_RETURN_REGISTER = 9;
// Return address of compute calls and exchange-row calls.
inline constexpr std::uint8_t CALL_RETURN_REGISTER = 10;
// Stack pointer: repeat frames and the invocation counter live below it.
inline constexpr std::uint8_t STACK_POINTER_REGISTER = 11;
// Delta register of every stack access.
inline constexpr std::uint8_t STACK_DELTA_REGISTER = 15;

}  // namespace orvik::codegen
