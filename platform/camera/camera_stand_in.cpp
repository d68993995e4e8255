/*
 * A software camera: `Start` runs a thread that delivers planar 4:2:0 pictures (a luma plane
 * followed by quarter-size U and V planes, w*h*3/2 bytes) to the callback at the rate set by
 * `SetMode`. The pictures are either a generated moving pattern or pictures cycled from a raw
 * file. `mutex_` guards the mode, the callback and the file data. The loop copies them under the
 * lock and calls the callback without it, so the callback may call the setters or `Stop`. The
 * pattern carries a binary frame stamp that `PatternIndex` reads back from a received luma plane.
 */
#include "platform/camera/camera_stand_in.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace hx::platform {

namespace {

// Sizes must be even because each chroma plane has half the width and half the height; 640x480
// passes, while 641x480 is refused.
bool ValidSize(int w, int h) {
  return w >= 2 && h >= 2 && w <= 8192 && h <= 8192 && w % 2 == 0 && h % 2 == 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CameraStandIn::CameraStandIn() = default;

CameraStandIn::~CameraStandIn() { Stop(); }

void CameraStandIn::SetCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> hold(mutex_);
  callback_ = std::move(callback);
}

bool CameraStandIn::SetMode(const Mode& mode) {
  // `fps100` is frames per second times 100, so the range is 1 to 120 fps; 3000 means 30 fps.
  if (!ValidSize(mode.width, mode.height) || mode.fps100 < 100 || mode.fps100 > 12000) {
    return false;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  mode_ = mode;
  return true;
}

CameraStandIn::Mode CameraStandIn::GetMode() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return mode_;
}

void CameraStandIn::UsePattern() {
  std::lock_guard<std::mutex> hold(mutex_);
  use_file_ = false;
  file_.clear();
}

bool CameraStandIn::UseFile(const std::string& path, int width, int height) {
  if (!ValidSize(width, height)) return false;
  // The file is read without holding the lock, so the running loop is not held up by the read.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  const size_t picture = static_cast<size_t>(width) * height * 3 / 2;
  if (bytes.size() < picture) return false;
  // A trailing partial picture is dropped. At 640x480 one picture is 460800 bytes, so a
  // 1000000-byte file keeps two pictures (921600 bytes).
  bytes.resize(bytes.size() / picture * picture);
  std::lock_guard<std::mutex> hold(mutex_);
  file_ = std::move(bytes);
  file_width_ = width;
  file_height_ = height;
  use_file_ = true;
  return true;
}

bool CameraStandIn::Start() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Also false while a thread that was stopped from inside its callback has not been joined yet.
  if (thread_.joinable()) return false;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void CameraStandIn::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      // From inside the callback: the loop ends after it returns; the owner joins later.
      wake_.notify_all();
      return;
    }
    // The thread is moved out so the join happens without the lock, which the loop needs to wake
    // up and leave its wait.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  running_ = false;
}

void CameraStandIn::Loop() {
  std::vector<uint8_t> picture;
  uint64_t index = 0;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_) {
    // The mode is copied once per frame; in file mode only its rate is used, and the size comes
    // from the file.
    const Mode mode = mode_;
    int w = mode.width;
    int h = mode.height;
    const uint8_t* data;
    if (use_file_) {
      w = file_width_;
      h = file_height_;
      const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
      const size_t count = file_.size() / bytes;
      // The index wraps over the stored pictures, so the file plays in a loop.
      data = file_.data() + (index % count) * bytes;
      picture.assign(data, data + bytes);
    } else {
      picture.resize(static_cast<size_t>(w) * h * 3 / 2);
      MovingPattern(index, w, h, picture.data());
    }
    // The callback is copied while locked and called unlocked, so a callback that calls
    // `SetCallback` or `Stop` does not deadlock.
    FrameCallback callback = callback_;
    hold.unlock();
    if (callback) {
      callback(picture.data(), static_cast<int>(picture.size()), w, h, NowMs(), mode.fps100);
    }
    ++delivered_;
    ++index;
    // The deadline advances from its previous value, not from now, so time spent in the callback
    // does not slow the rate. At 3000 the step is 33333 µs. A loop that has fallen behind does not
    // wait at all.
    next += std::chrono::microseconds(100000000LL / mode.fps100);
    hold.lock();
    wake_.wait_until(hold, next, [this] { return stop_; });
  }
  running_ = false;
}

void CameraStandIn::MovingPattern(uint64_t index, int width, int height, uint8_t* out) {
  const int shift = static_cast<int>(index % 1024);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      // A triangle wave of period 400 along the diagonal: smooth, with no edge of its own.
      const int phase = (x + y + 2 * shift) % 400;
      // Luma stays between 16 and 215; for example, phase 250 gives 16 + 149 = 165.
      row[x] = static_cast<uint8_t>(16 + (phase < 200 ? phase : 399 - phase));
    }
  }
  // A bright square crossing the picture.
  const int side = std::max(2, height / 6);
  // The square moves 4 pixels per frame and wraps. At 640x480 the side is 80 and x runs over
  // 0..556.
  const int sx = static_cast<int>((index * 4) % static_cast<uint64_t>(std::max(1, width - side)));
  const int sy = height / 3;
  for (int y = sy; y < sy + side && y < height; ++y) {
    for (int x = sx; x < sx + side && x < width; ++x) out[static_cast<size_t>(y) * width + x] = 235;
  }
  // The stamp last: the square never covers it.
  if (width >= kStampBits * kStampBlock && height >= kStampBlock) {
    for (int bit = 0; bit < kStampBits; ++bit) {
      const uint8_t level = ((index >> bit) & 1) != 0 ? 235 : 16;
      for (int y = 0; y < kStampBlock; ++y) {
        std::memset(out + static_cast<size_t>(y) * width + bit * kStampBlock, level, kStampBlock);
      }
    }
  }
  uint8_t* u = out + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      u[static_cast<size_t>(y) * (width / 2) + x] =
          static_cast<uint8_t>(128 + (x + shift) % 32 - 16);
      v[static_cast<size_t>(y) * (width / 2) + x] =
          static_cast<uint8_t>(128 + (y + shift) % 32 - 16);
    }
  }
}

int64_t CameraStandIn::PatternIndex(const uint8_t* luma, int width, int height) {
  if (luma == nullptr || width < kStampBits * kStampBlock || height < kStampBlock) return -1;
  // Only the middle half of each stamp block is averaged, so blurred block edges after coding do
  // not flip a bit.
  constexpr int kInner = kStampBlock / 2;
  constexpr int kEdge = (kStampBlock - kInner) / 2;
  int64_t index = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    int sum = 0;
    for (int y = kEdge; y < kEdge + kInner; ++y) {
      const uint8_t* row = luma + static_cast<size_t>(y) * width + bit * kStampBlock + kEdge;
      for (int x = 0; x < kInner; ++x) sum += row[x];
    }
    // Halfway between the dark and the bright level.
    if (sum > 125 * kInner * kInner) index |= int64_t{1} << bit;
  }
  return index;
}

}  // namespace hx::platform
