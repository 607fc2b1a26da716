#pragma once
// The precompiled tile routines the generated code calls: their symbols,
// build sources and the registers they are entered with. The routines
// themselves are built outside this library.

#include <array>
#include <cstdint>
#include <string_view>

#include "orvik/codegen/program/registers.hpp"

namespace orvik::codegen::kernel {

// Registers of every kernel call: output pointer, first input pointer (the
// others and then the scalar arguments follow), return address. Every routine
// preserves the stack pointer and the stack words at and above it.
inline constexpr std::uint8_t KERNEL_OUTPUT_REGISTER = OUTPUT_REGISTER;
inline constexpr std::uint8_t KERNEL_FIRST_INPUT_REGISTER = FIRST_OPERAND_REGISTER;
inline constexpr std::uint8_t KERNEL_RETURN_REGISTER = CALL_RETURN_REGISTER;
inline constexpr std::uint8_t KERNEL_PRESERVED_STACK_REGISTER = STACK_POINTER_REGISTER;

// The four row-specialized symbols of one GEMM build unit, in build order.
struct GemmRoutines {
  std::string_view init_small;
  std::string_view init_large;
  std::string_view accumulate_small;
  std::string_view accumulate_large;
};

// Built GEMM routines: register 2 output, 3 left, 4 right. Initialize writes
// left x right into the output block, accumulate adds it; the row count is
// fixed at build time.
inline constexpr GemmRoutines GEMM_F16_ROUTINES{
    "orvik_gemm_f16_init_small_rows", "orvik_gemm_f16_init_large_rows",
    "orvik_gemm_f16_accumulate_small_rows", "orvik_gemm_f16_accumulate_large_rows"};
inline constexpr GemmRoutines GEMM_F16_INTERLEAVED_ROUTINES{
    "orvik_gemm_f16_init_small_rows_interleaved", "orvik_gemm_f16_init_large_rows_interleaved",
    "orvik_gemm_f16_accumulate_small_rows_interleaved",
    "orvik_gemm_f16_accumulate_large_rows_interleaved"};
inline constexpr GemmRoutines GEMM_F32_ROUTINES{
    "orvik_gemm_f32_init_small_rows", "orvik_gemm_f32_init_large_rows",
    "orvik_gemm_f32_accumulate_small_rows", "orvik_gemm_f32_accumulate_large_rows"};
// The blocks every built GEMM routine works on: 64 inner elements by 64
// output columns.
inline constexpr std::uint32_t GEMM_ROUTINE_BLOCK = 64;

// Built GELU routines: register 2 output, 3 input, 4 element count. The
// second also reorders from the Amp(Output) into the Amp(Left) order.
inline constexpr std::string_view GELU_EXACT_F16 = "orvik_gelu_exact_f16";
inline constexpr std::string_view GELU_OUTPUT_TO_LEFT_F16 = "orvik_gelu_output_to_left_f16";

// Routines no build unit provides: a program that needs one has no build
// plan.
inline constexpr std::string_view GEMM_F8_INIT = "orvik_gemm_f8_init";
inline constexpr std::string_view GEMM_F8_ACCUMULATE = "orvik_gemm_f8_accumulate";
inline constexpr std::string_view UNSUPPORTED_GELU = "orvik_unsupported_gelu";
inline constexpr std::string_view UNSUPPORTED_F8_KERNEL = "orvik_unsupported_f8_kernel";
inline constexpr std::string_view ADD_F16 = "orvik_add_f16";
inline constexpr std::string_view ADD_F32 = "orvik_add_f32";
inline constexpr std::string_view FLASH_ATTENTION_F16 = "orvik_flash_attention_f16";
inline constexpr std::string_view FLASH_ATTENTION_F32 = "orvik_flash_attention_f32";
inline constexpr std::string_view REARRANGE = "orvik_rearrange";
inline constexpr std::string_view CAST_IDENTITY = "orvik_cast_identity";
inline constexpr std::string_view CAST_F8_F16 = "orvik_cast_f8_f16";
inline constexpr std::string_view CAST_F8_F32 = "orvik_cast_f8_f32";
inline constexpr std::string_view CAST_F16_F8 = "orvik_cast_f16_f8";
inline constexpr std::string_view CAST_F16_F32 = "orvik_cast_f16_f32";
inline constexpr std::string_view CAST_F32_F8 = "orvik_cast_f32_f8";
inline constexpr std::string_view CAST_F32_F16 = "orvik_cast_f32_f16";

// Copy routines: register 2 destination, 3 source, then the word count;
// they copy exactly that many 64-bit or 32-bit words.
inline constexpr std::string_view COPY_U64 = "orvik_copy_u64";
inline constexpr std::string_view STATIC_COPY_U32 = "orvik_static_copy_u32";

// Runtime routines; "orvik_static_complete" never returns.
inline constexpr std::string_view STATIC_COMPLETE = "orvik_static_complete";
inline constexpr std::string_view STATIC_WORKER_BARRIER = "orvik_static_worker_barrier";
inline constexpr std::string_view STATIC_SAMPLE_CYCLE = "orvik_static_sample_cycle";
inline constexpr std::string_view STATIC_HOST_RUN = "orvik_static_host_run";
inline constexpr std::string_view STATIC_REPEAT_CALL = "orvik_static_repeat_call";

// Every routine of the library that generated code can call: the built
// kernels, the copies and the runtime routines, in this order.
inline constexpr std::array<std::string_view, 21> CALLABLE_ROUTINES{
    GEMM_F16_ROUTINES.init_small,
    GEMM_F16_ROUTINES.init_large,
    GEMM_F16_ROUTINES.accumulate_small,
    GEMM_F16_ROUTINES.accumulate_large,
    GEMM_F16_INTERLEAVED_ROUTINES.init_small,
    GEMM_F16_INTERLEAVED_ROUTINES.init_large,
    GEMM_F16_INTERLEAVED_ROUTINES.accumulate_small,
    GEMM_F16_INTERLEAVED_ROUTINES.accumulate_large,
    GEMM_F32_ROUTINES.init_small,
    GEMM_F32_ROUTINES.init_large,
    GEMM_F32_ROUTINES.accumulate_small,
    GEMM_F32_ROUTINES.accumulate_large,
    GELU_EXACT_F16,
    GELU_OUTPUT_TO_LEFT_F16,
    COPY_U64,
    STATIC_COPY_U32,
    STATIC_COMPLETE,
    STATIC_WORKER_BARRIER,
    STATIC_SAMPLE_CYCLE,
    STATIC_HOST_RUN,
    STATIC_REPEAT_CALL,
};

// Build sources of the kernel units.
inline constexpr std::string_view GEMM_F16_SOURCE = "gemm_f16_64_amp.S";
inline constexpr std::string_view GEMM_F32_SOURCE = "gemm_f32_64_amp.S";
inline constexpr std::string_view GELU_F16_SOURCE = "gelu_f16.S";
inline constexpr std::string_view GELU_F16_UNIT = "gelu_f16";

}  // namespace orvik::codegen::kernel
