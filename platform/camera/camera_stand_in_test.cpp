// The camera stand-in: its capture thread, mode changes while running, the file source, and the
// stop rules (no callback after Stop, Stop from inside the callback).

#include "platform/camera/camera_stand_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace hx::platform {
namespace {

// Collects each callback's arguments under its own mutex, because the callback runs on the capture
// thread while the test reads from its own thread; `thread` keeps only the id of the latest
// caller.
struct Seen {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<std::pair<int, int>> sizes;
  std::vector<int64_t> times;
  std::vector<int> rates;
  std::thread::id thread;
  void Add(const uint8_t* d, int n, int w, int h, int64_t t, int fps) {
    std::lock_guard<std::mutex> hold(mutex);
    pictures.emplace_back(d, d + n);
    sizes.emplace_back(w, h);
    times.push_back(t);
    rates.push_back(fps);
    thread = std::this_thread::get_id();
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return pictures.size();
  }
};

// Polls every 5 ms for at most 1000 rounds, so it gives up after at least five seconds; the last
// check also catches a count reached during the final sleep.
bool WaitCount(Seen& seen, size_t n) {
  for (int i = 0; i < 1000 && seen.Count() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen.Count() >= n;
}

TEST(CameraStandIn, PatternFramesOnItsOwnThreadAtTheRate) {
  CameraStandIn camera;
  Seen seen;
  camera.SetCallback([&](const uint8_t* d, int n, int w, int h, int64_t t, int fps) {
    seen.Add(d, n, w, h, t, fps);
  });
  ASSERT_TRUE(camera.SetMode({64, 48, 10000}));
  ASSERT_TRUE(camera.Start());
  // A second Start while the capture thread runs is refused.
  EXPECT_FALSE(camera.Start());
  ASSERT_TRUE(WaitCount(seen, 10));
  camera.Stop();
  const size_t n = seen.Count();
  // The 30 ms pause gives a late callback time to show up; the count must not move after Stop has
  // returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(seen.Count(), n) << "nothing after Stop";
  EXPECT_FALSE(camera.IsRunning());
  std::lock_guard<std::mutex> hold(seen.mutex);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  std::vector<uint8_t> expected(64 * 48 * 3 / 2);
  // The first three pictures must equal pattern pictures 0, 1 and 2, so the first picture after
  // Start is index 0 and each later one takes the next index.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen.sizes[i], std::make_pair(64, 48));
    EXPECT_EQ(seen.rates[i], 10000);
    CameraStandIn::MovingPattern(i, 64, 48, expected.data());
    EXPECT_EQ(seen.pictures[i], expected);
  }
  EXPECT_NE(seen.pictures[0], seen.pictures[1]) << "the pattern moves";
  // 100 frames per second: ten frames take about 90 ms (generous bounds on a shared machine).
  EXPECT_GE(seen.times[9] - seen.times[0], 80);
}

TEST(CameraStandIn, ModeTableAndChangeWhileRunning) {
  CameraStandIn camera;
  // These four are refused: 641 is odd, 0 is below 2, 8194 is above 8192, and a rate of 50 is
  // below 100. The width stays at the default 640 afterwards.
  EXPECT_FALSE(camera.SetMode({641, 360, 3000}));
  EXPECT_FALSE(camera.SetMode({0, 360, 3000}));
  EXPECT_FALSE(camera.SetMode({8194, 360, 3000}));
  EXPECT_FALSE(camera.SetMode({640, 360, 50}));
  EXPECT_EQ(camera.GetMode().width, 640);
  Seen seen;
  camera.SetCallback([&](const uint8_t* d, int n, int w, int h, int64_t t, int fps) {
    seen.Add(d, n, w, h, t, fps);
  });
  // 12000 is the highest rate (120 frames per second), which keeps the waits short.
  ASSERT_TRUE(camera.SetMode({32, 16, 12000}));
  camera.Start();
  ASSERT_TRUE(WaitCount(seen, 2));
  // Width and height are swapped while the thread runs. Only the last picture is checked, because
  // pictures made before the change may still arrive at the old size after `mark`.
  ASSERT_TRUE(camera.SetMode({16, 32, 12000}));
  const size_t mark = seen.Count();
  ASSERT_TRUE(WaitCount(seen, mark + 2));
  camera.Stop();
  std::lock_guard<std::mutex> hold(seen.mutex);
  EXPECT_EQ(seen.sizes.back(), std::make_pair(16, 32));
  EXPECT_EQ(seen.pictures.back().size(), 16u * 32 * 3 / 2);
}

TEST(CameraStandIn, FileSourceLoops) {
  char path[] = "/tmp/camera_stand_in_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Two whole 8x4 pictures of 48 bytes each, plus 5 bytes that make no whole picture. Each byte
  // holds its offset, so any slice can be told from any other.
  std::vector<uint8_t> pictures(2 * 8 * 4 * 3 / 2 + 5);
  for (size_t i = 0; i < pictures.size(); ++i) pictures[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(write(fd, pictures.data(), pictures.size()), static_cast<ssize_t>(pictures.size()));
  close(fd);
  CameraStandIn camera;
  // 7 is odd, so it is not a mode size.
  EXPECT_FALSE(camera.UseFile(path, 7, 4));
  EXPECT_FALSE(camera.UseFile("/nonexistent/file.yuv", 8, 4));
  // One 64x64 picture needs 6144 bytes, and the file holds only 101.
  EXPECT_FALSE(camera.UseFile(path, 64, 64)) << "no whole picture";
  ASSERT_TRUE(camera.UseFile(path, 8, 4));
  Seen seen;
  camera.SetCallback([&](const uint8_t* d, int n, int w, int h, int64_t t, int fps) {
    seen.Add(d, n, w, h, t, fps);
  });
  // The mode asks for 640x360, but a file source keeps its 8x4 pictures and takes only the rate.
  camera.SetMode({640, 360, 12000});
  camera.Start();
  ASSERT_TRUE(WaitCount(seen, 3));
  camera.Stop();
  unlink(path);
  std::lock_guard<std::mutex> hold(seen.mutex);
  EXPECT_EQ(seen.sizes[0], std::make_pair(8, 4));
  EXPECT_EQ(seen.pictures[0], std::vector<uint8_t>(pictures.begin(), pictures.begin() + 48));
  EXPECT_EQ(seen.pictures[1], std::vector<uint8_t>(pictures.begin() + 48, pictures.begin() + 96));
  // The third picture wraps back to the first. The five trailing bytes are never delivered.
  EXPECT_EQ(seen.pictures[2], seen.pictures[0]);
}

// The index stamped into each pattern picture reads back from the picture alone, also after every
// luma sample moved by up to 50 levels (as a lossy codec moves them at worst), and not from a
// picture too small to carry it.
TEST(CameraStandIn, PatternCarriesItsIndex) {
  struct Case {
    uint64_t index;
    int width;
    int height;
    int64_t read;
  };
  // 160x8 is exactly 20 blocks wide and one block high, the smallest picture that carries the
  // stamp. (1 << 20) + 5 reads back as 5 because only the low 20 bits are stamped. A width of 158
  // and a height of 6 are each just too small, so both read -1.
  const Case cases[] = {{0, 160, 8, 0},          {1, 640, 360, 1},
                        {0xABCDE, 320, 240, 0xABCDE}, {(1 << 20) + 5, 640, 480, 5},
                        {7, 158, 240, -1},       {7, 320, 6, -1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> picture(static_cast<size_t>(c.width) * c.height * 3 / 2);
    CameraStandIn::MovingPattern(c.index, c.width, c.height, picture.data());
    EXPECT_EQ(CameraStandIn::PatternIndex(picture.data(), c.width, c.height), c.read)
        << c.index << " in " << c.width << "x" << c.height;
    // Whole blocks moved one way, their neighbours the other.
    for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height; ++i) {
      // The block number is the 8-sample column block plus the 8-sample row block, so neighbours
      // in either direction have opposite parity, like a checkerboard. For example, i = 8 at width
      // 160 gives 1 + 0 = 1, which moves the sample by -50.
      const size_t block = i % c.width / 8 + i / c.width / 8;
      const int moved = picture[i] + (block % 2 == 0 ? 50 : -50);
      // Clamping keeps a bright sample at 230 from wrapping to a dark value at 280: it becomes
      // 255.
      picture[i] = static_cast<uint8_t>(std::clamp(moved, 0, 255));
    }
    EXPECT_EQ(CameraStandIn::PatternIndex(picture.data(), c.width, c.height), c.read)
        << c.index << " in " << c.width << "x" << c.height << " after noise";
  }
}

TEST(CameraStandIn, StopFromInsideTheCallback) {
  CameraStandIn camera;
  int calls = 0;
  camera.SetCallback([&](const uint8_t*, int, int, int, int64_t, int) {
    ++calls;
    // Called from inside the callback, Stop only asks the thread to end, so exactly one call is
    // expected.
    camera.Stop();
  });
  camera.SetMode({16, 16, 12000});
  camera.Start();
  // Waits about one second at most for the capture thread to end on its own.
  for (int i = 0; i < 200 && camera.IsRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(camera.IsRunning());
  // Stop is called again from the test thread after the thread already ended; `calls` must still
  // be 1.
  camera.Stop();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hx::platform
