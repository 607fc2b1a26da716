/*
 * Runs one tile's instructions, one word at a time, until the tile completes, reaches an exchange
 * call or faults. Each step checks the step limit, checks that the program counter is aligned and
 * inside [code_start, code_end), reads and decodes the word, advances pc by four and then
 * dispatches on the decoded instruction. A call to a routine in the routine table runs that
 * routine on the host and resumes at its return register. A call into the exchange window hands
 * its target back as TileStop::Exchange, and a branch to the table's completion address ends the
 * run as Completed. Loads and stores take their addresses from data_address, which faults on a
 * misaligned or out-of-range word.
 */
#include "orvik/emulator/supervisor.hpp"

#include "orvik/codegen/program/registers.hpp"
#include "orvik/exchange/decode.hpp"
#include "orvik/exchange/encoding.hpp"

namespace orvik::emulator {
namespace {

using exchange::Instruction;

// Wraps an error so helpers can return it straight from functions that return std::expected.
[[nodiscard]] std::unexpected<EmulatorError> fault(EmulatorError error) {
  return std::unexpected(std::move(error));
}

// The address of a load or store, checked.
[[nodiscard]] std::expected<std::uint32_t, EmulatorError> data_address(const TileState& t,
                                                                       std::uint8_t base,
                                                                       std::uint8_t delta,
                                                                       std::uint16_t offset) {
  // The word offset is scaled to bytes, and the unsigned sum wraps modulo 2^32. For example, base
  // register 0x1000, delta register 8 and offset 3 give 0x1000 + 8 + 12 = 0x1014.
  const std::uint32_t address = t.registers[base] + t.registers[delta] + std::uint32_t{offset} * 4u;
  if (address % 4 != 0 || !TileMemory::contains(address, 4)) {
    return fault(EmulatorError::MemoryFault{t.tile, address, 4});
  }
  return address;
}

}  // namespace

std::expected<TileStop, EmulatorError> run_until_stop(TileState& t,
                                                      const SupervisorContext& context) {
  const RoutineTable& routines = *context.routines;
  const auto complete = routines.complete_address();
  for (std::uint64_t steps = 0;; ++steps) {
    // The limit is checked before each fetch, so a limit of N allows exactly N instructions and
    // reports N; a limit of zero faults before anything runs.
    if (steps == context.step_limit) return fault(EmulatorError::StepLimit{t.tile, steps});
    const std::uint32_t at = t.pc;
    if (at % 4 != 0 || at < t.code_start || at >= t.code_end) {
      return fault(EmulatorError::OutsideCode{t.tile, at});
    }
    // The count rises before decoding, so a word that turns out to be unknown is still counted as
    // executed.
    const std::uint32_t word = t.memory.word(at);
    ++t.executed;
    // pc moves on before the instruction runs, so a Call records the address of the next
    // instruction and a taken branch simply overwrites pc.
    t.pc = at + 4;
    auto& r = t.registers;
    const Instruction instruction = exchange::decode_instruction(word);
    if (const auto* i = instruction.get_if<Instruction::SetZi>()) {
      r[i->reg] = i->immediate;
    } else if (const auto* i = instruction.get_if<Instruction::ShiftLeft>()) {
      r[i->destination] = r[i->source] << i->immediate;
    } else if (const auto* i = instruction.get_if<Instruction::AddImmediate>()) {
      r[i->destination] = r[i->source] + static_cast<std::uint32_t>(i->immediate);
    } else if (const auto* i = instruction.get_if<Instruction::Load32>()) {
      ORVIK_TRY(address, data_address(t, i->base, i->delta, i->word_offset));
      r[i->destination] = t.memory.word(address);
    } else if (const auto* i = instruction.get_if<Instruction::Store32>()) {
      ORVIK_TRY(address, data_address(t, i->base, i->delta, i->word_offset));
      t.memory.set_word(address, r[i->source]);
    } else if (const auto* i = instruction.get_if<Instruction::PutSpecial>()) {
      t.specials[i->special] = r[i->reg];
    } else if (const auto* i = instruction.get_if<Instruction::BranchIfZero>()) {
      // Unlike Branch, the target comes from the instruction rather than a register, and it is
      // never compared with the completion address.
      if (r[i->reg] == 0) t.pc = i->target_address;
    } else if (const auto* i = instruction.get_if<Instruction::Branch>()) {
      const std::uint32_t target = r[i->reg];
      // complete is optional: if the table has no completion address, a Branch never completes the
      // tile. On completion, pc is left just past the branch.
      if (complete && target == *complete) {
        t.completed = true;
        return TileStop::Completed{};
      }
      t.pc = target;
    } else if (const auto* i = instruction.get_if<Instruction::Call>()) {
      const std::uint32_t target = i->target_address;
      // The return address is written before the routine runs, so the routine finds it in its
      // return register.
      r[i->return_register] = t.pc;
      if (const Routine* routine = routines.find(target)) {
        // Complete routines skip the return-register check; every other routine must be called
        // with the register it returns through.
        if (routine->kind != RoutineKind::Complete &&
            routine->return_register != i->return_register) {
          return fault(EmulatorError::WrongReturnRegister{
              t.tile, at, routine->symbol, routine->return_register, i->return_register});
        }
        ++t.routine_calls;
        ORVIK_CHECK(
            run_routine(*routine, t.tile, r, t.memory, static_cast<std::uint32_t>(t.executed)));
        // Execution resumes at whatever the routine left in its return register.
        t.pc = r[routine->return_register];
      } else if (target >= context.window_start && target < context.window_end &&
                 i->return_register == codegen::CALL_RETURN_REGISTER) {
        return TileStop::Exchange{target};
      } else {
        return fault(EmulatorError::UnknownCallTarget{t.tile, at, target});
      }
    } else if (word == exchange::EXCHANGE_ROW_ENTRY) {
      // Marks an exchange step; the row itself starts with the same word.
    } else {
      return fault(EmulatorError::UnknownInstruction{t.tile, at, word});
    }
  }
}

}  // namespace orvik::emulator
