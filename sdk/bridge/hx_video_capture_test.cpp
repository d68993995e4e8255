// The bridge's camera side: the camera stand-in feeding HXVideoCapture through PutImage, the
// bridge's capture modes at a conference start, and the level signal switching the camera.

#include "sdk/bridge/hx_video_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Frames {
  std::mutex mutex;
  std::vector<std::pair<unsigned, unsigned>> sizes;
  std::vector<bool> keys;
  void OnFrame(const void*, const unsigned char*, unsigned long, HX_MediaFormat& f, unsigned long,
               bool key) {
    std::lock_guard<std::mutex> hold(mutex);
    sizes.emplace_back(f.width, f.height);
    keys.push_back(key);
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return sizes.size();
  }
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(HXVideoCapture, BridgeCapsAreTheFourModesWidthFirst) {
  const HX_VideoCaptureCaps caps = HXCameraBridge::BridgeCaptureCaps();
  ASSERT_EQ(caps.modes.size(), 4u);
  const int expected[4][2] = {{288, 352}, {360, 480}, {480, 640}, {720, 1280}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(caps.modes[i].width, expected[i][0]);
    EXPECT_EQ(caps.modes[i].height, expected[i][1]);
    EXPECT_EQ(caps.modes[i].pixelFormat, hx_processing_defs::eI420);
    EXPECT_EQ(caps.modes[i].frameRates, std::vector<float>{30.0f});
  }
  EXPECT_EQ(caps.flags, 1u);
  EXPECT_FALSE(caps.screenCapture);
}

// Camera → PutImage → slot → frame ready; at the conference start the level signal asks for a mode,
// the bridge records it and the camera switches to that mode, whose pictures then reach the slot.
TEST(HXVideoCapture, ConferenceStartSwitchesTheCameraToTheChosenMode) {
  hx::platform::CameraStandIn camera;
  camera.SetMode({320, 240, 6000});
  HXCameraBridge bridge(&camera);
  auto capture = bridge._CreateCapture();
  EXPECT_EQ(bridge._CreateCapture(), capture);
  auto adapter = std::make_shared<HX_MediaFormatManagerAdapter>();
  adapter->SetRcvDynamicFmt(true);
  capture->SetMediaAdapter(adapter);
  Frames frames;
  capture->FrameReadySignal.Connect(&frames, &Frames::OnFrame);
  capture->StartProcessingThread();
  bridge.OnConferenceStart();
  camera.Start();
  ASSERT_TRUE(WaitFor([&] { return !bridge.RecordedVideoParams().empty(); }));
  const auto wish = bridge.RecordedVideoParams().front();
  ASSERT_GE(wish.modeIndex, 0);
  ASSERT_LT(wish.modeIndex, 4);
  const auto mode = HXCameraBridge::BridgeCaptureCaps().modes[wish.modeIndex];
  EXPECT_EQ(camera.GetMode().width, mode.width);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(frames.mutex);
    return !frames.sizes.empty() &&
           frames.sizes.back() == std::make_pair(static_cast<unsigned>(mode.width),
                                                 static_cast<unsigned>(mode.height));
  }));
  camera.Stop();
  capture->StopProcessingThread();
  std::lock_guard<std::mutex> hold(frames.mutex);
  EXPECT_TRUE(frames.keys.front());
}

// Every conference start hands the bridge's modes to the slot again. Between two conferences the
// send stream resets the format manager (which then forgets the capture list) and the benchmark
// level drops: the second conference's wish is the list's mode for the new level at the size the
// manager picked from that list, and the camera follows it. Without the second hand-over the
// manager would keep the first conference's size while the list picks another mode.
TEST(HXVideoCapture, EveryConferenceStartHandsTheModesAgain) {
  hx::platform::CameraStandIn camera;
  camera.SetMode({320, 240, 6000});
  HXCameraBridge bridge(&camera);
  auto capture = bridge._CreateCapture();
  auto adapter = std::make_shared<HX_MediaFormatManagerAdapter>();
  adapter->SetRcvDynamicFmt(true);
  capture->SetMediaAdapter(adapter);
  Frames frames;
  capture->FrameReadySignal.Connect(&frames, &Frames::OnFrame);

  // Runs one conference until the camera delivers pictures of the mode asked for; returns the wish.
  auto conference = [&](size_t wishes) {
    const size_t mark = frames.Count();
    capture->StartProcessingThread();
    bridge.OnConferenceStart();
    camera.Start();
    EXPECT_TRUE(WaitFor([&] { return bridge.RecordedVideoParams().size() == wishes; }));
    const auto wish = bridge.RecordedVideoParams().back();
    EXPECT_GE(wish.modeIndex, 0);
    EXPECT_LT(wish.modeIndex, 4);
    const auto mode = HXCameraBridge::BridgeCaptureCaps().modes[std::clamp(wish.modeIndex, 0, 3)];
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> hold(frames.mutex);
      return frames.sizes.size() > mark &&
             frames.sizes.back() == std::make_pair(static_cast<unsigned>(mode.width),
                                                   static_cast<unsigned>(mode.height));
    }));
    camera.Stop();
    capture->StopProcessingThread();
    std::lock_guard<std::mutex> hold(frames.mutex);
    EXPECT_GT(frames.keys.size(), mark);
    if (frames.keys.size() > mark) EXPECT_TRUE(frames.keys[mark]);
    return wish;
  };

  const auto first = conference(1);
  adapter->Reset();
  capture->UpdateBenchLevel(30);
  const auto second = conference(2);
  EXPECT_NE(second.modeIndex, first.modeIndex);
  const auto desc = capture->GetCaptureList()->GetLevelDesc(
      static_cast<uint8_t>(capture->GetCurrentLevel()), false);
  EXPECT_EQ(second.modeIndex, desc.modeIndex);
  EXPECT_EQ(second.width, desc.width);
  EXPECT_EQ(second.height, desc.height);
  const HX_VideoCaptureCaps expected = HXCameraBridge::BridgeCaptureCaps();
  HX_VideoCaptureCaps held;
  capture->GetCaptureList()->GetCaps(&held);
  ASSERT_EQ(held.modes.size(), expected.modes.size());
  for (size_t i = 0; i < held.modes.size(); ++i) {
    EXPECT_EQ(held.modes[i].width, expected.modes[i].width);
    EXPECT_EQ(held.modes[i].height, expected.modes[i].height);
  }
}

TEST(HXVideoCapture, OutOfRangeModeIndexSwitchesNothing) {
  hx::platform::CameraStandIn camera;
  camera.SetMode({320, 240, 3000});
  HXCameraBridge bridge(&camera);
  bridge.OnUpdateVideoParams(-1, 640, 480);
  bridge.OnUpdateVideoParams(4, 640, 480);
  EXPECT_EQ(camera.GetMode().width, 320);
  bridge.OnUpdateVideoParams(2, 640, 480);
  EXPECT_EQ(camera.GetMode().width, 480);
  EXPECT_EQ(camera.GetMode().height, 640);
  EXPECT_EQ(bridge.RecordedVideoParams().size(), 3u);
}

// One frame at a time: a picture arriving while another is inside the slot is dropped.
TEST(HXVideoCapture, PutImageDropsFramesWhileOneIsInside) {
  HXVideoCapture capture;
  auto adapter = std::make_shared<HX_MediaFormatManagerAdapter>();
  capture.SetMediaAdapter(adapter);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    int frames = 0;
    void OnFrame(const void*, const unsigned char*, unsigned long, HX_MediaFormat&, unsigned long,
                 bool) {
      std::unique_lock<std::mutex> hold(m);
      ++frames;
      inside = true;
      cv.notify_all();
      cv.wait(hold, [this] { return release; });
    }
  } gate;
  capture.FrameReadySignal.Connect(&gate, &Gate::OnFrame);
  capture.StartProcessingThread();
  std::vector<unsigned char> picture(64 * 48 * 3 / 2, 100);
  std::thread first([&] { capture.PutImage(picture.data(), picture.size(), 64, 48, 1000, 3000); });
  {
    std::unique_lock<std::mutex> hold(gate.m);
    gate.cv.wait(hold, [&] { return gate.inside; });
  }
  capture.PutImage(picture.data(), picture.size(), 64, 48, 1033, 3000);
  capture.PutImage(picture.data(), picture.size(), 64, 48, 1066, 3000);
  EXPECT_EQ(capture.DroppedImages(), 2u);
  {
    std::lock_guard<std::mutex> hold(gate.m);
    gate.release = true;
  }
  gate.cv.notify_all();
  first.join();
  capture.PutImage(picture.data(), picture.size(), 64, 48, 1100, 3000);
  EXPECT_EQ(gate.frames, 2);
  capture.StopProcessingThread();
}

}  // namespace
