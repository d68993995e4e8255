// The sizes of a run of synthetic frames: the peer program and a benchmark's baseline both size
// frame i by SyntheticFrameSize, so the sizes must stay in the asked range, reach both of its
// ends and spread over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "testing/peer_client/synthetic_media.h"

namespace hx::testing {
namespace {

TEST(SyntheticFrameSizeTest, SizesStayInTheRangeAndReachBothEnds) {
  struct Case {
    size_t min;
    size_t max;
  };
  for (const Case c : {Case{80, 160}, Case{1024, 8192}, Case{0, 1}, Case{4096, 4096}}) {
    size_t lowest = SIZE_MAX;
    size_t highest = 0;
    double sum = 0;
    constexpr uint32_t kFrames = 3000;
    for (uint32_t i = 0; i < kFrames; ++i) {
      const size_t size = SyntheticFrameSize(i, c.min, c.max);
      ASSERT_GE(size, c.min) << i;
      ASSERT_LE(size, c.max) << i;
      lowest = std::min(lowest, size);
      highest = std::max(highest, size);
      sum += static_cast<double>(size);
    }
    EXPECT_EQ(lowest, c.min) << c.min << "-" << c.max;
    EXPECT_EQ(highest, c.max) << c.min << "-" << c.max;
    // Spread over the range, not bunched at one end.
    const double middle = (static_cast<double>(c.min) + static_cast<double>(c.max)) / 2;
    EXPECT_NEAR(sum / kFrames, middle, (static_cast<double>(c.max - c.min) + 1) * 0.05);
  }
}

}  // namespace
}  // namespace hx::testing
