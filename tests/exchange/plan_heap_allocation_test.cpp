// Plans are built for every chunk of every exchange phase: they must not
// allocate beyond their result. Counts the allocations of this thread
// through a replaced global operator new.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "orvik/exchange.hpp"

namespace {
// Thread-local, so only allocations made on the test's own thread are counted.
thread_local std::size_t allocation_count = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocation_count;
  // A zero-byte request still gets a distinct non-null block, as operator new requires, and
  // failure throws instead of returning null.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Both the plain and the sized delete must free through std::free to pair with the malloc above.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace orvik::exchange {
namespace {

template <class F>
std::size_t allocations_of(F&& work) {
  const std::size_t before = allocation_count;
  work();
  return allocation_count - before;
}

TEST(PlanHeapAllocation, PlansAllocateOnlyTheirResult) {
  const Topology topology = Topology::c600();
  // Point-to-point plans and every patch and offset step work on fixed-size rows, so the whole
  // sequence allocates nothing, while multicast allocates once for its receiver rows whether it
  // has 4 or 64 receivers.
  EXPECT_EQ(allocations_of([&] {
              auto plan = topology.point_to_point(0, 1, 4148);
              ASSERT_TRUE(plan);
              auto receiver = finalize_point_receiver(plan->receiver, 0);
              ASSERT_TRUE(receiver);
              ASSERT_TRUE(patch_sender_address(plan->sender, 0x1000));
              ASSERT_TRUE(patch_receiver_address(*receiver, 0x2000));
              ASSERT_TRUE(offset_plan(plan->sender, 3 * MAX_DELAY_CYCLES));
            }),
            0u);
  const std::array<std::uint16_t, 4> few = {1, 2, 3, 4};
  EXPECT_EQ(allocations_of([&] { ASSERT_TRUE(topology.multicast(0, few, 100, 0)); }), 1u);
  std::array<std::uint16_t, 64> many{};
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i + 1);
  EXPECT_EQ(allocations_of([&] { ASSERT_TRUE(topology.multicast(0, many, 100, 0)); }), 1u);
}

}  // namespace
}  // namespace orvik::exchange
