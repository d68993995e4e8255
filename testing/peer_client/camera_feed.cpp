#include "testing/peer_client/camera_feed.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace hx::testing {


std::shared_ptr<HX_VideoCaptureSlotBase> CameraFeed::CreateCapture() {
  std::shared_ptr<HXVideoCapture> slot = m_bridge._CreateCapture();
  // A camera that runs already refuses a second start.
  m_camera.Start();
  return slot;
}

void CameraFeed::WatchEncoder(HX_VideoEncoderBase& encoder) {
  encoder.CompressedFrameSignal.Connect(this, &CameraFeed::OnEncoded);
}

void CameraFeed::OnEncoded(const unsigned char* frame, unsigned long size, HX_SendNhpVideoHeader*) {
  // The prefix: counter, type (0 key frame), capture time little-endian.
  if (frame == nullptr || size < 6) return;
  // Prefix bytes 2 to 5 are the capture time, low byte first: 0x10 0x00 0x00 0x00 gives 16. A
  // 1006-byte frame reports 1000 bytes.
  const uint32_t time = static_cast<uint32_t>(frame[2]) | static_cast<uint32_t>(frame[3]) << 8 |
                        static_cast<uint32_t>(frame[4]) << 16 |
                        static_cast<uint32_t>(frame[5]) << 24;
  // Type 0 means key frame, so it is reported as 1; any other type is reported as 0.
  m_report("encoded " + std::to_string(frame[0]) + " " + (frame[1] == 0 ? "1 " : "0 ") +
           std::to_string(time) + " " + std::to_string(size - 6));
}

std::string CameraFeed::ModeLine() const {
  const hx::platform::CameraStandIn::Mode mode = m_camera.GetMode();
  return "camera " + std::to_string(mode.width) + " " + std::to_string(mode.height);
}

std::string PictureReport::Line() const {
  char line[160];
  std::snprintf(line, sizeof line, "picture %u %u %d %u %lld %.2f %llu %lld", width, height,
                key ? 1 : 0, time, static_cast<long long>(index), lumaPsnr,
                static_cast<unsigned long long>(bytes), static_cast<long long>(decodedMs));
  return line;
}

double LumaPsnr(const uint8_t* picture, const uint8_t* reference, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(picture[i]) - reference[i];
    sum += d * d;
  }
  // Identical planes give a zero sum, and an empty count would divide by zero, so both return 99.
  // Otherwise MSE = sum/count: count 4 with sum 4 gives MSE 1, which is about 48.13 dB.
  if (sum == 0 || count == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(count) / sum);
}

PictureCheck::PictureCheck(std::shared_ptr<HX_VideoDecoderBase> decoder, ReportLine report)
    : m_decoder(std::move(decoder)), m_report(std::move(report)) {
  m_decoder->DecodedPictureSignal.Connect(this, &PictureCheck::OnDecoded);
  m_decoder->RequestKeyFrameSignal.Connect(this, &PictureCheck::OnKeyFrameRequest);
}

PictureCheck::~PictureCheck() {
  m_decoder->DecodedPictureSignal.Disconnect(this, &PictureCheck::OnDecoded);
  m_decoder->RequestKeyFrameSignal.Disconnect(this, &PictureCheck::OnKeyFrameRequest);
}

void PictureCheck::OnKeyFrameRequest() { RequestKeyFrameSignal.Emit(); }

void PictureCheck::OnReady2Decompress(const unsigned char* frame, unsigned long size, bool skip) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  HX_RecvNhpVideoHeader header;
  const bool loaded = header.Load(frame, size);
  // If the header fails to load, the frame counts as a delta frame with time 0.
  m_key = loaded && header.isKeyFrame();
  m_time = loaded ? header.timeValue : 0;
  // A frame no longer than the receive header reports 0 bytes rather than wrapping the unsigned
  // subtraction.
  m_bytes = size > HX_RecvNhpVideoHeader::kSize ? size - HX_RecvNhpVideoHeader::kSize : 0;
  m_decoder->OnReady2Decompress(frame, size, skip);
}

void PictureCheck::Reinit(const HX_MediaFormat& format) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  m_decoder->Reinit(format);
}

void PictureCheck::Release() {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  m_decoder->Release();
}

void PictureCheck::ChangeFormat(const HX_MediaFormat& format) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  m_decoder->ChangeFormat(format);
}

void PictureCheck::Configure(int first, int second) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  m_decoder->Configure(first, second);
}

void PictureCheck::OnDecoded(const unsigned char* picture, unsigned long size, unsigned width,
                             unsigned height, unsigned fourcc) {
  PictureReport report;
  report.width = width;
  report.height = height;
  report.key = m_key;
  report.time = m_time;
  report.bytes = m_bytes;
  report.decodedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  // The product is taken in 64 bits so two large sides cannot overflow. For 640x360, luma is
  // 230400 samples and I420 needs 345600 bytes.
  const uint64_t luma = uint64_t{width} * height;
  // The front-end's picture is I420 of the size it names; anything shorter is not compared.
  if (luma * 3 / 2 <= size && width <= HX_VideoDecoder::kMaxSide &&
      height <= HX_VideoDecoder::kMaxSide) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    report.index = hx::platform::CameraStandIn::PatternIndex(picture, w, h);
    // With no readable stamp, index stays -1 and PSNR stays 0 in the line.
    if (report.index >= 0) {
      std::vector<uint8_t> reference(static_cast<size_t>(luma) * 3 / 2 + 1);
      hx::platform::CameraStandIn::MovingPattern(static_cast<uint64_t>(report.index), w, h,
                                                 reference.data());
      // Only the luma plane is scored, even though the reference is a full I420 picture.
      report.lumaPsnr = LumaPsnr(picture, reference.data(), static_cast<size_t>(luma));
    }
  }
  m_report(report.Line());
  // The picture is passed on only after its line is reported.
  DecodedPictureSignal.Emit(picture, size, width, height, fourcc);
}

}  // namespace hx::testing
