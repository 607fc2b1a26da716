#pragma once
// The work of the tile-level program: exchange phases, kernel runs, local
// copies and structured repeat runs, and the per-tile work lists that order
// them.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvik/codegen/graph/ids.hpp"
#include "orvik/codegen/low/ids.hpp"
#include "orvik/codegen/low/shard.hpp"
#include "orvik/codegen/mid/operator.hpp"
#include "orvik/codegen/mid/requirement.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik::codegen::low {

using graph::OperationId;

// Why a piece of work exists.
struct WorkReason {
  struct OperatorKernel {
    ORVIK_FIELDS(OperatorKernel)
  };
  // Moves operand number `input` of an operator.
  struct OperatorInput {
    std::uint16_t input;
    ORVIK_FIELDS(OperatorInput, input)
  };
  // Moves several operands of an operator.
  struct OperatorInputs {
    ORVIK_FIELDS(OperatorInputs)
  };
  struct PrecisionCast {
    ORVIK_FIELDS(PrecisionCast)
  };
  struct LayoutRearrangement {
    ORVIK_FIELDS(LayoutRearrangement)
  };
  struct Repeat {
    ORVIK_FIELDS(Repeat)
  };
  ORVIK_TAGGED(WorkReason, OperatorKernel, OperatorInput, OperatorInputs, PrecisionCast,
               LayoutRearrangement, Repeat)
};

struct WorkProvenance {
  // The source graph operation; absent for operations the planner inserted.
  std::optional<OperationId> operation;
  // The planned value concerned.
  std::optional<MidValueId> value;
  WorkReason reason;
  ORVIK_FIELDS(WorkProvenance, operation, value, reason)
};

// Copies the elements of `source` into each destination, an exchange staging
// shard on another tile of the same physical shape, in its own storage order.
struct LogicalExchange {
  ShardView source;
  // In the order they were requested.
  std::vector<LowShardId> destinations;
  ORVIK_FIELDS(LogicalExchange, source, destinations)
};

// One global exchange step of every tile of the region that scheduled it.
struct ExchangePhase {
  ExchangePhaseId id;
  WorkProvenance provenance;
  // In ascending order of source view; no two sources equal.
  std::vector<LogicalExchange> transfers;
  ORVIK_FIELDS(ExchangePhase, id, provenance, transfers)
};

struct TileKernel {
  struct Planned {
    mid::TileKernelSpec spec;
    ORVIK_FIELDS(Planned, spec)
  };
  ORVIK_TAGGED(TileKernel, Planned)
};

struct KernelRequirements {
  struct Operator {
    mid::OperatorRequirements requirements;
    ORVIK_FIELDS(Operator, requirements)
  };
  struct Conversion {
    mid::OperandRequirement input;
    mid::OperandRequirement output;
    ORVIK_FIELDS(Conversion, input, output)
  };
  ORVIK_TAGGED(KernelRequirements, Operator, Conversion)
};

// What every run of one operation's kernel shares.
struct KernelRunMetadata {
  WorkProvenance provenance;
  TileKernel kernel;
  KernelRequirements requirements;
  friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};
std::ostream& operator<<(std::ostream& os, const KernelRunMetadata& metadata);

// The data of one kernel input; operands built here hold exactly one view.
struct KernelOperand {
  SmallVector<ShardView, 1> views;
  ORVIK_FIELDS(KernelOperand, views)
};

// A run's inputs; kernels take at most a few, kept inline.
using OperandList = SmallVector<KernelOperand, 2>;

// One kernel execution on the tile of its output view's shard. Runs of one
// operation share one immutable metadata record.
class KernelRun {
 public:
  KernelRun(WorkProvenance provenance, TileKernel kernel, OperandList inputs, ShardView output,
            KernelRequirements requirements);
  // A run sharing an existing metadata instance.
  KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, OperandList inputs,
            ShardView output);

  [[nodiscard]] const WorkProvenance& provenance() const noexcept { return metadata_->provenance; }
  [[nodiscard]] const TileKernel& kernel() const noexcept { return metadata_->kernel; }
  [[nodiscard]] const KernelRequirements& requirements() const noexcept {
    return metadata_->requirements;
  }
  [[nodiscard]] const KernelRunMetadata& metadata() const noexcept { return *metadata_; }
  [[nodiscard]] const std::shared_ptr<const KernelRunMetadata>& shared_metadata() const noexcept {
    return metadata_;
  }
  // Replaces the metadata by an instance equal in value (interning).
  void share_metadata(std::shared_ptr<const KernelRunMetadata> metadata);

  OperandList inputs;
  ShardView output;

  // Compares metadata by value.
  friend bool operator==(const KernelRun& a, const KernelRun& b);

 private:
  std::shared_ptr<const KernelRunMetadata> metadata_;
};
std::ostream& operator<<(std::ostream& os, const KernelRun& run);

// Copies `bytes` bytes between two shards of one tile; offsets follow the
// shards' storage order.
struct LocalCopy {
  LowShardId source;
  std::uint32_t source_offset = 0;
  LowShardId destination;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  ORVIK_FIELDS(LocalCopy, source, source_offset, destination, destination_offset, bytes)
};

// One tile's part of a carried value: it enters as `initial`, the body reads
// it as `argument` and yields `yielded`; `result` holds it after the loop.
struct RepeatCarried {
  LowShardId initial;
  LowShardId argument;
  LowShardId yielded;
  LowShardId result;
  ORVIK_FIELDS(RepeatCarried, initial, argument, yielded, result)
};

struct RepeatInvariant {
  LowShardId input;
  LowShardId argument;
  ORVIK_FIELDS(RepeatInvariant, input, argument)
};

// A sequence read one element per iteration through `argument`; the elements
// are stored `stride_bytes` apart, each start aligned to `alignment`.
struct RepeatIterated {
  std::vector<LowShardId> inputs;
  LowShardId argument;
  std::uint32_t stride_bytes = 0;
  std::uint32_t alignment = 0;
  ORVIK_FIELDS(RepeatIterated, inputs, argument, stride_bytes, alignment)
};

// One entry of a work list: a kind and an id, never a copy of the record.
struct TileWork {
  struct Exchange {
    ExchangePhaseId id;
    ORVIK_FIELDS(Exchange, id)
  };
  struct LocalCopy {
    LocalCopyId id;
    ORVIK_FIELDS(LocalCopy, id)
  };
  struct Kernel {
    KernelRunId id;
    ORVIK_FIELDS(Kernel, id)
  };
  struct Repeat {
    RepeatRunId id;
    ORVIK_FIELDS(Repeat, id)
  };
  ORVIK_TAGGED(TileWork, Exchange, LocalCopy, Kernel, Repeat)
};
// Work lists of a million entries stay small.
static_assert(sizeof(TileWork) <= 8, "a work entry is a kind tag and a 32-bit id");

// One tile's work in execution order.
struct TileWorkList {
  std::uint16_t tile = 0;
  std::vector<TileWork> work;
  ORVIK_FIELDS(TileWorkList, tile, work)
};

// Run `body` `count` times on one tile (body.tile).
struct RepeatRun {
  WorkProvenance provenance;
  std::uint32_t count = 0;
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariants;
  std::vector<RepeatIterated> iterated;
  TileWorkList body;
  ORVIK_FIELDS(RepeatRun, provenance, count, carried, invariants, iterated, body)
};

// A work entry with its record resolved; exchange entries stay ids.
struct TileWorkRef {
  struct Exchange {
    ExchangePhaseId id;
    ORVIK_FIELDS(Exchange, id)
  };
  struct LocalCopy {
    const low::LocalCopy* copy;
    ORVIK_FIELDS(LocalCopy, copy)
  };
  struct Kernel {
    const KernelRun* run;
    ORVIK_FIELDS(Kernel, run)
  };
  struct Repeat {
    const RepeatRun* repeat;
    ORVIK_FIELDS(Repeat, repeat)
  };
  ORVIK_TAGGED(TileWorkRef, Exchange, LocalCopy, Kernel, Repeat)
};

}  // namespace orvik::codegen::low
