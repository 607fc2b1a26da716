/*
 * Turns 32-bit supervisor code words and the timed events of exchange rows into text.
 * instruction_text and disassemble both decode words through ex::decode_instruction. text_of
 * prints one decoded instruction. disassemble also makes a single forward pass over the code,
 * tracking which registers hold known constants, so each CodeLine can carry a br target and the
 * value a st32 stores. RowEventText builds an inverse of the topology's logical-to-physical map
 * once, then renders each row event as one line that starts with its cycle.
 */
#include "disassemble.hpp"
#include "text.hpp"

#include <array>
#include <sstream>

#include "orvik/exchange/encoding.hpp"
#include "orvik/exchange/plan.hpp"

namespace orvik::tool {
namespace {

namespace ex = ::orvik::exchange;
using I = ex::Instruction;

// Register numbers index the known-constant table directly, so this must cover every register
// number an instruction can name.
constexpr std::size_t REGISTER_COUNT = 16;

// E.g. 3 gives "$m3".
std::string reg(std::uint8_t number) { return "$m" + std::to_string(number); }

// The words the code carries as data rather than as instructions.
std::string word_text(std::uint32_t word) {
  std::string text = ".word " + hex(word);
  // The two checks are independent, and a word equal to neither gets no note.
  if (word == ex::EXCHANGE_ROW_ENTRY) text += "  (exchange row entry)";
  if (word == ex::SANS_INACTIVE_INSTRUCTION) text += "  (inactive row)";
  return text;
}

// Plural by count: (1, "word") gives "1 word", (16, "word") gives "16 words", and 0 gives "0
// words".
std::string count_of(std::uint64_t count, std::string_view what) {
  return std::to_string(count) + " " + std::string(what) + (count == 1 ? "" : "s");
}

std::string words(std::uint64_t count) { return count_of(count, "word"); }
std::string cycles(std::uint64_t count) { return count_of(count, "cycle"); }

std::string text_of(const I& instruction) {
  std::ostringstream text;
  if (const auto* i = instruction.get_if<I::SetZi>()) {
    text << "setzi " << reg(i->reg) << ", " << hex(i->immediate);
  } else if (const auto* i = instruction.get_if<I::Load32>()) {
    text << "ld32 " << reg(i->destination) << ", " << reg(i->base) << ", " << reg(i->delta) << ", "
         << i->word_offset;
  } else if (const auto* i = instruction.get_if<I::Store32>()) {
    text << "st32 " << reg(i->source) << ", " << reg(i->base) << ", " << reg(i->delta) << ", "
         << i->word_offset;
  } else if (const auto* i = instruction.get_if<I::AddImmediate>()) {
    text << "add " << reg(i->destination) << ", " << reg(i->source) << ", " << i->immediate;
  } else if (const auto* i = instruction.get_if<I::ShiftLeft>()) {
    text << "shl " << reg(i->destination) << ", " << reg(i->source) << ", " << i->immediate;
  } else if (const auto* i = instruction.get_if<I::BranchIfZero>()) {
    text << "brz " << reg(i->reg) << ", " << hex(i->target_address);
  } else if (const auto* i = instruction.get_if<I::Call>()) {
    text << "call " << reg(i->return_register) << ", " << hex(i->target_address);
  } else if (const auto* i = instruction.get_if<I::Branch>()) {
    text << "br " << reg(i->reg);
  } else if (const auto* i = instruction.get_if<I::PutSpecial>()) {
    text << "put " << static_cast<unsigned>(i->special) << ", " << reg(i->reg);
  } else if (const auto* i = instruction.get_if<I::Delay>()) {
    // The encoded field holds the count minus one, widened to 64 bits before the add; e.g. a field
    // of 0 prints "1 cycle".
    text << "delay " << cycles(i->cycles + std::uint64_t{1});
  } else if (const auto* i = instruction.get_if<I::PicDelay>()) {
    text << "delay_pic " << cycles(i->a + std::uint64_t{1}) << ", receive at word " << hex(i->c);
    // The flag is printed only when it is nonzero; e.g. a = 3, c = 0x100, b = 0 gives "delay_pic 4
    // cycles, receive at word 0x100".
    if (i->b != 0) text << ", flag " << i->b;
  } else if (const auto* i = instruction.get_if<I::XpicDelay>()) {
    text << "delay_xpic " << cycles(i->a + std::uint64_t{1}) << ", select " << i->c;
    if (i->b != 0) text << ", flag " << i->b;
  } else if (const auto* i = instruction.get_if<I::Send>()) {
    // The count is stored minus one, so a field of 15 prints "16 words".
    text << "send " << words(i->count_minus_one + 1) << " from word " << hex(i->base_word)
         << ", direction " << i->direction;
  } else if (const auto* i = instruction.get_if<I::ContinuedSend>()) {
    text << "send_off " << words(i->count_minus_one + 1) << ", direction " << i->direction;
  } else if (const auto* i = instruction.get_if<I::Other>()) {
    // A word decoded as Other prints as data; a variant matched by none of these branches gives an
    // empty string.
    text << word_text(i->word);
  }
  return text.str();
}

}  // namespace

std::string instruction_text(std::uint32_t word) { return text_of(ex::decode_instruction(word)); }

// Register constants are followed through setzi, shl and add so that the
// target of a jump (the target loaded into a register, then br) is known.
// A call or a load makes the registers it may change unknown.
std::vector<CodeLine> disassemble(std::span<const std::uint32_t> code, std::uint32_t base) {
  // One line per input word, so the vector is reserved to that size.
  std::vector<CodeLine> lines;
  lines.reserve(code.size());
  // Every register starts unknown; a slot holds a value only after a setzi, or after a shl or add
  // from a known register.
  std::array<std::optional<std::uint32_t>, REGISTER_COUNT> known{};
  std::uint32_t address = base;
  for (const std::uint32_t word : code) {
    // target and stored start empty and are set only by the branches below.
    CodeLine line{address, word, ex::decode_instruction(word), std::nullopt, std::nullopt};
    const I& instruction = line.instruction;
    if (const auto* i = instruction.get_if<I::SetZi>()) {
      known[i->reg] = i->immediate;
    } else if (const auto* i = instruction.get_if<I::ShiftLeft>()) {
      const auto source = known[i->source];
      // A shift of 32 or more has no defined uint32 result, so the register becomes unknown; e.g.
      // a known 0x13 shifted left by 12 gives 0x13000.
      known[i->destination] =
          source && i->immediate < 32 ? std::optional(*source << i->immediate) : std::nullopt;
    } else if (const auto* i = instruction.get_if<I::AddImmediate>()) {
      const auto source = known[i->source];
      // The immediate is converted to 32 bits and the sum wraps modulo 2^32, so an immediate of -4
      // added to a known 0x1000 gives 0xFFC.
      known[i->destination] =
          source ? std::optional(*source + static_cast<std::uint32_t>(i->immediate)) : std::nullopt;
    } else if (const auto* i = instruction.get_if<I::Load32>()) {
      // A loaded value comes from memory, so its destination register becomes unknown.
      known[i->destination].reset();
    } else if (const auto* i = instruction.get_if<I::Store32>()) {
      // A store changes no register; only the value it writes is recorded.
      line.stored = known[i->source];
    } else if (const auto* i = instruction.get_if<I::Call>()) {
      line.target = i->target_address;
      // The routine called may change any register.
      known.fill(std::nullopt);
    } else if (const auto* i = instruction.get_if<I::BranchIfZero>()) {
      // A conditional branch changes no register, so the known constants carry on to the next
      // word.
      line.target = i->target_address;
    } else if (const auto* i = instruction.get_if<I::Branch>()) {
      // The target stays empty when nothing since the last call or load set the register to a
      // constant.
      line.target = known[i->reg];
    }
    lines.push_back(std::move(line));
    // Each word takes 4 bytes, so the addresses are byte addresses starting at `base`.
    address += 4;
  }
  return lines;
}

// Inverts the topology: the table grows to the largest physical id plus one, physical ids that no
// logical tile maps to stay empty, and if two logical tiles share a physical id the later one
// wins.
RowEventText::RowEventText(const ex::Topology& topology) {
  for (std::size_t logical = 0; logical < topology.logical_to_physical.size(); ++logical) {
    const std::uint16_t physical = topology.logical_to_physical[logical];
    if (physical >= logical_of_.size()) logical_of_.resize(physical + std::size_t{1});
    logical_of_[physical] = static_cast<std::uint16_t>(logical);
  }
}

// The release selector is checked before the table; any selector past the table's end, or with an
// empty slot, is reported by number.
std::string RowEventText::sender(std::uint32_t selector) const {
  if (selector == ex::RECEIVER_RELEASE_SELECTOR) return "nobody (release)";
  if (selector < logical_of_.size() && logical_of_[selector]) {
    return "tile " + std::to_string(*logical_of_[selector]) + " (physical " +
           std::to_string(selector) + ")";
  }
  return "unknown selector " + std::to_string(selector);
}

// Each event becomes a single line beginning "cycle N: "; an event kind matched by none of the
// branches gives an empty string.
std::string RowEventText::operator()(const ex::RowEvent& event) const {
  using E = ex::RowEvent;
  std::ostringstream text;
  if (const auto* e = event.get_if<E::Send>()) {
    // Word addresses are widened before being multiplied by 4, so the byte address cannot wrap;
    // e.g. word 0x15000 is byte 0x54000.
    text << "cycle " << e->cycle << ": send " << words(e->words) << " from word "
         << hex(e->word_address) << " (byte " << hex(std::uint64_t{e->word_address} * 4)
         << "), direction " << e->direction;
  } else if (const auto* e = event.get_if<E::ContinuedSend>()) {
    text << "cycle " << e->cycle << ": send " << words(e->words) << " more, direction "
         << e->direction;
  } else if (const auto* e = event.get_if<E::Select>()) {
    text << "cycle " << e->cycle << ": select " << sender(e->selector) << " from cycle "
         << e->effective;
  } else if (const auto* e = event.get_if<E::Receive>()) {
    text << "cycle " << e->cycle << ": receive at word " << hex(e->word_address) << " (byte "
         << hex(std::uint64_t{e->word_address} * 4) << "), " << cycles(e->cycles);
  } else if (const auto* e = event.get_if<E::Delay>()) {
    text << "cycle " << e->cycle << ": delay " << cycles(e->cycles);
  }
  return text.str();
}

}  // namespace orvik::tool
