#include "tsgo_api/jsonrpc/framing/receive_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestal::framing {
namespace {

// One step against the buffer: append bytes, or consume a count from the front.
struct Step {
  enum { Append, Consume } op;
  std::string bytes;
  std::size_t count = 0;
};

TEST(ReceiveBuffer, KeepsExactlyTheUnconsumedBytes) {
  const std::string big(40000, 'x');
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"append and consume all", {{Step::Append, "abc"}, {Step::Consume, "", 3}}, ""},
      {"consume a prefix", {{Step::Append, "abcdef"}, {Step::Consume, "", 2}}, "cdef"},
      {"appends join", {{Step::Append, "ab"}, {Step::Append, "cd"}, {Step::Consume, "", 1}}, "bcd"},
      {"growth keeps the tail",
       {{Step::Append, "head"}, {Step::Consume, "", 2}, {Step::Append, big}},
       "ad" + big},
      {"compaction keeps the tail",
       {{Step::Append, big}, {Step::Consume, "", 39990}, {Step::Append, big}},
       "xxxxxxxxxx" + big},
      {"refill after emptying",
       {{Step::Append, big}, {Step::Consume, "", 40000}, {Step::Append, "z"}},
       "z"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBuffer buffer;
    for (const Step &step : c.steps) {
      if (step.op == Step::Append) {
        buffer.append(step.bytes);
      } else {
        buffer.consume(step.count);
      }
    }
    EXPECT_EQ(buffer.data(), c.want);
    EXPECT_EQ(buffer.size(), c.want.size());
    EXPECT_EQ(buffer.empty(), c.want.empty());
  }
}

TEST(ReceiveBuffer, PrepareAndCommitAroundARead) {
  ReceiveBuffer buffer;
  buffer.append("ab");
  const std::span<char> room = buffer.prepare(8192);
  ASSERT_GE(room.size(), 8192U);
  std::memcpy(room.data(), "cdef", 4);
  buffer.commit(3);
  EXPECT_EQ(buffer.data(), "abcde");
}

// Storage kept for reuse below the keep size is given back on request, but only when empty.
TEST(ReceiveBuffer, ReleasesItsStorageOnlyWhenEmpty) {
  ReceiveBuffer buffer;
  buffer.append("abc");
  const char *const before = buffer.data().data();
  buffer.releaseIfEmpty();
  EXPECT_EQ(buffer.data(), "abc");
  EXPECT_EQ(buffer.data().data(), before);
  buffer.consume(3);
  EXPECT_GE(buffer.prepare(1).size(), 1U); // the room kept
  buffer.releaseIfEmpty();
  EXPECT_TRUE(buffer.empty());
  buffer.append("xy"); // and it works on as new
  EXPECT_EQ(buffer.data(), "xy");
}

TEST(ReceiveBuffer, ConsumingDoesNotMoveTheRest) {
  ReceiveBuffer buffer;
  buffer.append(std::string(1000, 'a') + "tail");
  const char *tail = buffer.data().data() + 1000;
  buffer.consume(1000);
  EXPECT_EQ(buffer.data().data(), tail);
  // The consumed prefix is large next to the rest, but there is still room at the back.
  (void)buffer.prepare(100);
  EXPECT_EQ(buffer.data().data(), tail);
  EXPECT_EQ(buffer.data(), "tail");
}

} // namespace
} // namespace kestal::framing
