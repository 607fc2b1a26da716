/*
 * Tests shared support code: tagged unions from ORVIK_TAGGED and ORVIK_FIELDS, saturating and
 * checked arithmetic, the ORVIK_TRY early return, and the logging macros with their subscribers. A
 * ScopedSubscriber receives events only inside its block, as the event after the scope shows.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "orvik/log.hpp"
#include "orvik/support/arith.hpp"
#include "orvik/support/expected.hpp"
#include "orvik/support/identifier.hpp"
#include "orvik/support/tagged.hpp"

namespace orvik {
namespace {

using TestId = Identifier<"TestId">;

// Two alternatives: one with no fields, and one with unsigned, signed, optional identifier and
// vector fields, so comparison and printing are checked for each field kind.
struct Shape {
  struct Empty {
    ORVIK_FIELDS(Empty)
  };
  struct Box {
    std::uint32_t width;
    std::int8_t depth;
    std::optional<TestId> owner;
    std::vector<std::string> tags;
    ORVIK_FIELDS(Box, width, depth, owner, tags)
  };
  ORVIK_TAGGED(Shape, Empty, Box)
};

TEST(Tagged, ComparesOrdersAndPrints) {
  const Shape empty = Shape::Empty{};
  const Shape box = Shape::Box{3, -2, TestId{7}, {"a"}};
  EXPECT_TRUE(box.is<Shape::Box>());
  EXPECT_EQ(box.get_if<Shape::Box>()->width, 3u);
  EXPECT_EQ(box.get_if<Shape::Empty>(), nullptr);
  EXPECT_EQ(box, (Shape::Box{3, -2, TestId{7}, {"a"}}));
  EXPECT_NE(box, (Shape::Box{3, -2, std::nullopt, {"a"}}));
  EXPECT_LT(empty, box);  // alternatives order by declaration first
  // Within one alternative, values order field by field.
  EXPECT_LT(Shape(Shape::Box{2, 0, {}, {}}), Shape(Shape::Box{3, 0, {}, {}}));
  EXPECT_EQ(to_text(empty), "Empty");
  // Optional fields print as Some(...) or None, identifiers as Name(value), and strings quoted.
  EXPECT_EQ(to_text(box), "Box { width: 3, depth: -2, owner: Some(TestId(7)), tags: [\"a\"] }");
  EXPECT_EQ(to_text(Shape(Shape::Box{1, 0, {}, {}})),
            "Box { width: 1, depth: 0, owner: None, tags: [] }");
}

// Saturating operations clamp to SATURATED instead of wrapping, sat_sub clamps at 0, and ceil_div
// by zero returns the maximum. Checked 32-bit operations return nullopt for any result outside 32
// bits, such as 0xFFFFFFF1 rounded up to 16, which would be 2^32.
TEST(Arith, SaturatesAndRoundsUp) {
  const std::uint64_t max = SATURATED;
  EXPECT_EQ(sat_add(max, 1), max);
  EXPECT_EQ(sat_add(2, 3), 5u);
  EXPECT_EQ(sat_mul(max / 2, 3), max);
  EXPECT_EQ(sat_mul(0, max), 0u);
  EXPECT_EQ(sat_sub(3, 5), 0u);
  EXPECT_EQ(ceil_div(7, 2), 4u);
  EXPECT_EQ(ceil_div(8, 2), 4u);
  EXPECT_EQ(ceil_div(max, 1), max);
  EXPECT_EQ(ceil_div(5, 0), max);
  EXPECT_EQ(sat_align_up(65, 64), 128u);
  EXPECT_EQ(sat_align_up(max, 64), max);
  EXPECT_EQ(checked_add_u32(0xFFFFFFFFu, 1), std::nullopt);
  EXPECT_EQ(checked_mul_u32(0x10000u, 0x10000u), std::nullopt);
  EXPECT_EQ(checked_sub_u32(1, 2), std::nullopt);
  EXPECT_EQ(checked_u32(0x100000000ull), std::nullopt);
  EXPECT_EQ(checked_align_up_u32(0xFFFFFFF1u, 16), std::nullopt);
  EXPECT_EQ(checked_align_up_u32(17, 16), 32u);
}

std::expected<int, std::string> half(int x) {
  if (x % 2 != 0) return std::unexpected("odd " + std::to_string(x));
  return x / 2;
}

// ORVIK_TRY binds the value on success and returns the error otherwise. quarter(6) gets 3 from
// half(6), then fails at half(3) with "odd 3".
std::expected<int, std::string> quarter(int x) {
  ORVIK_TRY(h, half(x));
  ORVIK_TRY(q, half(h));
  return q;
}

TEST(Expected, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "odd 3");
}

// Field arguments are never evaluated without a subscriber, nor when the only subscriber's level
// (Error) is above the event's (Info); count() staying uncalled shows the event was not built.
TEST(Log, NothingIsBuiltWithoutAListener) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  ORVIK_EVENT(log::Level::Info, "t", "message", log::field("n", count()));
  EXPECT_EQ(evaluated, 0);
  log::CapturingSubscriber errors_only(log::Level::Error);
  {
    log::ScopedSubscriber scope(errors_only);
    ORVIK_EVENT(log::Level::Info, "t", "message", log::field("n", count()));
  }
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(errors_only.events().empty());
}

TEST(Log, CapturesEventsSpansAndFields) {
  log::CapturingSubscriber captured;
  {
    log::ScopedSubscriber scope(captured);
    // The span lasts to the end of the block, so the event inside records "outer" as its enclosing
    // span, while the Error event after the block reaches no subscriber.
    ORVIK_SPAN(span, log::Level::Info, "orvik_test", "outer", log::field("tiles", 1472u));
    ORVIK_EVENT(log::Level::Debug, "orvik_test", "step", log::field("signed", -3),
                log::field("flag", true), log::field("text", "x"), log::field("id", TestId{4}));
  }
  ORVIK_EVENT(log::Level::Error, "orvik_test", "after scope");
  ASSERT_EQ(captured.spans().size(), 1u);
  EXPECT_EQ(captured.spans()[0].name, "outer");
  EXPECT_EQ(captured.spans()[0].fields[0], log::field("tiles", 1472u));
  ASSERT_EQ(captured.events().size(), 1u);
  const auto& event = captured.events()[0];
  EXPECT_EQ(event.message, "step");
  EXPECT_EQ(event.spans, std::vector<std::string>{"outer"});
  // Signed integers are stored as 64-bit values, and identifiers as their printed text.
  EXPECT_EQ(*event.find("signed"), log::FieldValue(std::int64_t{-3}));
  EXPECT_EQ(*event.find("flag"), log::FieldValue(true));
  EXPECT_EQ(*event.find("text"), log::FieldValue(std::string("x")));
  EXPECT_EQ(*event.find("id"), log::FieldValue(std::string("TestId(4)")));
  EXPECT_EQ(event.find("missing"), nullptr);
  EXPECT_EQ(captured.events_named("step").size(), 1u);
}

// Trace is below the Debug threshold and is dropped. A kept event prints its level, target,
// message and key=value fields on one line.
TEST(Log, StreamSubscriberWritesOneLinePerEvent) {
  std::ostringstream out;
  log::StreamSubscriber printer(out, log::Level::Debug);
  {
    log::ScopedSubscriber scope(printer);
    ORVIK_EVENT(log::Level::Debug, "orvik_test", "hello", log::field("n", 2u));
    ORVIK_EVENT(log::Level::Trace, "orvik_test", "too detailed");
  }
  EXPECT_EQ(out.str(), "DEBUG orvik_test: hello n=2\n");
}

}  // namespace
}  // namespace orvik
