// The main video road between two client instances in a type-6 room of the fake server, through
// the fake multicast relay on a bridge: alice's camera stand-in (its moving pattern at 30 frames a
// second, in the mode her client asks the bridge for) feeds her send stream through the bridge's
// capture slot and the real encoder, and her program reports every encoded frame (counter, key,
// capture time, bytes); bob's receive stream hands every whole frame to the real decoder
// front-end, and his program reports each picture: size, key frame or not, the frame's capture
// time (which names alice's frame and so its counter), the frame index the pattern carries, luma
// PSNR against the pattern's picture of that index, bitstream bytes and decode time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/peer_client/mcast_room_fixture.h"
#include "testing/peer_client/peer_events.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_support.h"

namespace hx::testing {
namespace {

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  bool key = false;
  unsigned long time = 0;
  long long index = -1;
  double psnr = 0;
  unsigned long long bytes = 0;
  long long ms = 0;
};

class CameraCallTest : public McastRoomTest {
 protected:
  // alice with the camera, bob decoding; true once bob's receive stream for alice is connected.
  bool StartCall() {
    // A participant listed without a role of its own sends nothing; alice takes the part of one
    // who speaks and shows herself.
    m_presence->SetParticipantRole(kAliceId, 0);
    m_alice = &Joined("a", kAliceAddress, kAliceId, {"--camera"});
    m_bob = &Joined("b", kBobAddress, kBobId, {"--decode"});
    ExpectReceives(*m_bob, kBobId, kAliceId);
    return m_bob->Send("streams") && m_bob->WaitLine("EVENT streams", kWaitMs);
  }
  // Every picture bob reported so far, in decoding order.
  std::vector<Picture> Pictures() const {
    std::vector<Picture> pictures;
    for (const std::string& line : m_bob->Lines()) {
      if (line.rfind("EVENT picture ", 0) != 0) continue;
      std::istringstream in(line.substr(14));
      Picture p;
      int key = 0;
      in >> p.width >> p.height >> key >> p.time >> p.index >> p.psnr >> p.bytes >> p.ms;
      p.key = key == 1;
      if (in) pictures.push_back(p);
    }
    return pictures;
  }
  // alice's frame counter by capture time, of every frame her encoder gave her send stream.
  std::map<unsigned long, int> Counters() const {
    std::map<unsigned long, int> counters;
    for (const std::string& line : m_alice->Lines()) {
      if (line.rfind("EVENT encoded ", 0) != 0) continue;
      std::istringstream in(line.substr(14));
      int counter = 0, key = 0;
      unsigned long time = 0;
      if (in >> counter >> key >> time) counters[time] = counter;
    }
    return counters;
  }
  // Waits until bob reported `count` pictures in all.
  bool WaitPictures(size_t count) {
    return WaitFor([&] { return Pictures().size() >= count; }, kWaitMs);
  }
  // Asks alice's program to run `command` and waits for its answer.
  void Alice(const std::string& command) {
    ASSERT_TRUE(m_alice->Send(command));
    ASSERT_TRUE(m_alice->WaitLine("EVENT ran " + command, kWaitMs)) << Dump(*m_alice);
  }
  // Delta-frame bitstream bytes per second among the pictures decoded from `fromMs` on, over at
  // least `spanMs` of decoding; waits for them.
  double DeltaBytesPerSecond(long long fromMs, long long spanMs) {
    std::vector<Picture> window;
    EXPECT_TRUE(WaitFor(
        [&] {
          window.clear();
          for (const Picture& p : Pictures()) {
            if (p.ms >= fromMs) window.push_back(p);
          }
          return !window.empty() && window.back().ms - window.front().ms >= spanMs;
        },
        kWaitMs));
    if (window.size() < 2) return 0;
    unsigned long long bytes = 0;
    for (size_t i = 1; i < window.size(); ++i) {
      if (!window[i].key) bytes += window[i].bytes;
    }
    return bytes * 1000.0 / static_cast<double>(window.back().ms - window.front().ms);
  }

  PeerProcess* m_alice = nullptr;
  PeerProcess* m_bob = nullptr;
};

// Pictures of the size alice's camera runs at arrive decoded, the first a key frame, each from the
// frame alice encoded after the one before (counters without a gap: nothing lost on the lossless
// relay), each of a later camera picture than the one before and close to the pattern's picture
// of its index.
TEST_F(CameraCallTest, CameraPicturesArriveWholeInOrderAndClose) {
  ASSERT_TRUE(StartCall()) << Dump(*m_bob);
  ASSERT_TRUE(WaitPictures(60)) << Dump(*m_alice) << Dump(*m_bob);
  ASSERT_TRUE(m_alice->Send("camera"));
  const std::vector<std::string> mode = Next(*m_alice, "camera ");
  ASSERT_EQ(mode.size(), 3u);
  const std::vector<Picture> pictures = Pictures();
  const std::map<unsigned long, int> counters = Counters();
  EXPECT_TRUE(pictures.front().key);
  double least = 99;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const Picture& p = pictures[i];
    EXPECT_EQ(std::to_string(p.width), mode[1]) << "picture " << i;
    EXPECT_EQ(std::to_string(p.height), mode[2]) << "picture " << i;
    EXPECT_GE(p.psnr, 30.0) << "picture " << i << " (index " << p.index << ")";
    const auto counter = counters.find(p.time);
    ASSERT_NE(counter, counters.end()) << "picture " << i << " of no frame alice encoded";
    if (i > 0) {
      const auto before = counters.find(pictures[i - 1].time);
      EXPECT_EQ((before->second + 1) % 256, counter->second) << "picture " << i;
      EXPECT_GT(p.index, pictures[i - 1].index) << "picture " << i;
    }
    least = std::min(least, p.psnr);
  }
  RecordProperty("pictures", static_cast<int>(pictures.size()));
  RecordProperty("least_luma_psnr_centi_db", static_cast<int>(least * 100));
  EXPECT_EQ(m_relay.counters().malformed, 0u);
}

// Pausing alice's camera stops the pictures; resuming starts them again with a key frame, and
// from then on each is the camera's next frame again (the camera ran on while paused).
TEST_F(CameraCallTest, PauseStopsPicturesAndResumeStartsWithAKeyFrame) {
  ASSERT_TRUE(StartCall()) << Dump(*m_bob);
  ASSERT_TRUE(WaitPictures(30)) << Dump(*m_alice) << Dump(*m_bob);
  ASSERT_NO_FATAL_FAILURE(Alice("camera-pause 1"));
  // Frames on their way when the pause came still arrive: wait until none did for a second.
  size_t paused = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const size_t before = Pictures().size();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        paused = Pictures().size();
        return paused == before;
      },
      kWaitMs));
  // Paused longer than the least time between two key frames of a send stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Pictures().size(), paused) << "pictures while paused";
  const long long lastIndex = Pictures().back().index;
  ASSERT_NO_FATAL_FAILURE(Alice("camera-pause 0"));
  ASSERT_TRUE(WaitPictures(paused + 30)) << Dump(*m_bob);
  const std::vector<Picture> pictures = Pictures();
  EXPECT_TRUE(pictures[paused].key);
  EXPECT_GT(pictures[paused].index, lastIndex + 30) << "the camera runs on while paused";
  for (size_t i = paused + 1; i < pictures.size(); ++i) {
    EXPECT_GT(pictures[i].index, pictures[i - 1].index) << "picture " << i;
    EXPECT_GE(pictures[i].psnr, 30.0) << "picture " << i;
  }
}

// A lower send bit-rate limit, applied by the send stream's rate control, lowers the bytes per
// second of the pictures reaching bob.
TEST_F(CameraCallTest, LowerSendBitRateLowersTheBytesReachingTheReceiver) {
  ASSERT_TRUE(StartCall()) << Dump(*m_bob);
  ASSERT_NO_FATAL_FAILURE(Alice("bitrate-limit 1200"));
  ASSERT_TRUE(WaitPictures(30)) << Dump(*m_bob);
  // A second for the limit to reach the encoder, then two seconds measured.
  const double high = DeltaBytesPerSecond(Pictures().back().ms + 1000, 2000);
  ASSERT_NO_FATAL_FAILURE(Alice("bitrate-limit 150"));
  const double low = DeltaBytesPerSecond(Pictures().back().ms + 1000, 2000);
  RecordProperty("delta_bytes_per_second_at_1200", static_cast<int>(high));
  RecordProperty("delta_bytes_per_second_at_150", static_cast<int>(low));
  EXPECT_GT(low, 0);
  EXPECT_LT(low * 2, high) << "at 1200 kbit/s " << high << " B/s, at 150 kbit/s " << low << " B/s";
}

}  // namespace
}  // namespace hx::testing
