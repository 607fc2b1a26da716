/*
 * Builds, compares and prints KernelRun values, which hold their own inputs and output but keep
 * provenance, kernel and requirements in a KernelRunMetadata reached through a shared_ptr to
 * const. One constructor creates that metadata from its parts. The other constructor and
 * share_metadata adopt an existing pointer, so several runs can refer to one metadata object.
 * Equality compares metadata() and the operands, and printing reads the metadata through the
 * accessors.
 */
#include "orvik/codegen/low/work.hpp"

#include <ostream>

namespace orvik::codegen::low {

KernelRun::KernelRun(WorkProvenance provenance, TileKernel kernel, OperandList inputs,
                     ShardView output, KernelRequirements requirements)
    : inputs(std::move(inputs)),
      output(std::move(output)),
      metadata_(std::make_shared<const KernelRunMetadata>(
          KernelRunMetadata{std::move(provenance), std::move(kernel), std::move(requirements)})) {}

// Takes an existing metadata pointer, so this run shares it with every other holder.
KernelRun::KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, OperandList inputs,
                     ShardView output)
    : inputs(std::move(inputs)), output(std::move(output)), metadata_(std::move(metadata)) {}

// Replaces this run's metadata pointer, letting runs built separately point at one metadata
// object.
void KernelRun::share_metadata(std::shared_ptr<const KernelRunMetadata> metadata) {
  metadata_ = std::move(metadata);
}

// Compares whatever metadata() returns first, then inputs and output.
bool operator==(const KernelRun& a, const KernelRun& b) {
  return a.metadata() == b.metadata() && a.inputs == b.inputs && a.output == b.output;
}

std::ostream& operator<<(std::ostream& os, const KernelRunMetadata& metadata) {
  os << "KernelRunMetadata { provenance: " << metadata.provenance << ", kernel: " << metadata.kernel
     << ", requirements: " << metadata.requirements << " }";
  return os;
}

std::ostream& operator<<(std::ostream& os, const KernelRun& run) {
  os << "KernelRun { provenance: " << run.provenance() << ", kernel: " << run.kernel()
     << ", inputs: ";
  // Inputs are written through print_field, not a direct <<.
  print_field(os, run.inputs);
  os << ", output: " << run.output << ", requirements: " << run.requirements() << " }";
  return os;
}

}  // namespace orvik::codegen::low
