#pragma once
// The peer program's real video road (its --camera and --decode options).
//
// CameraFeed: the camera stand-in (the moving pattern, 30 frames per second) behind the bridge's
// camera side, whose HXVideoCapture is the capture slot the meeting tools hand the send stream; the
// bridge switches the camera to the mode the core asks for, and the stream's real encoder encodes
// what the camera delivers. The feed reports every frame the encoder gives the stream.
//
// PictureCheck: the video decoder a receive stream gets. It hands each whole frame to the real
// decoder front-end and reports every picture that comes out: its size, whether its frame was a
// key frame, the frame's time value (the sender's capture time, which ties the picture to the
// sender's report of that frame and so to its frame counter), the frame index the pattern carries,
// the luma PSNR against the pattern picture of that index (rebuilt at the decoded size), the
// frame's bitstream bytes and when it was decoded. The picture then goes on to the receive stream
// as if from the front-end itself.
//
// Thread safety: CameraFeed's slot and encoder calls come from the meeting tools under their lock;
// the camera runs on its own thread, and the encoder reports on it. PictureCheck serialises its
// calls: the receive stream decodes on the video synchroniser's draw thread but may change the
// format from its network thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/media/video/video_capture_slot.h"
#include "core/media/video/video_decoder.h"
#include "core/media/video/video_encoder.h"
#include "platform/camera/camera_stand_in.h"
#include "sdk/bridge/hx_video_capture.h"

namespace hx::testing {

// A report line of the peer program, handed over on the thread that made it.
using ReportLine = std::function<void(const std::string&)>;

class CameraFeed {
 public:
  // The camera starts in its default mode (640x360, 30 frames per second).
  explicit CameraFeed(ReportLine report) : m_report(std::move(report)) {}
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // The bridge's capture slot (the same on every call); the camera starts with the first call.
  std::shared_ptr<HX_VideoCaptureSlotBase> CreateCapture();
  // What the bridge does at every conference start: its capture modes to the slot.
  void OnConferenceStart() { m_bridge.OnConferenceStart(); }
  // Reports every frame `encoder` emits as "encoded COUNTER KEY TIME BYTES" (from the frame's
  // prefix: frame counter, 1 for a key frame else 0, capture time; bytes after the prefix). The
  // encoder must not emit once this feed is gone: the camera, which drives it, stops first.
  void WatchEncoder(HX_VideoEncoderBase& encoder);
  // "camera WIDTH HEIGHT": the camera's mode now.
  std::string ModeLine() const;

 private:
  void OnEncoded(const unsigned char* frame, unsigned long size, HX_SendNhpVideoHeader* header);

  const ReportLine m_report;

  // Declared before the bridge, whose destructor stops the camera before the slot goes.
  hx::platform::CameraStandIn m_camera;
  HXCameraBridge m_bridge{&m_camera};
};

struct PictureReport {
  unsigned width = 0;
  unsigned height = 0;
  bool key = false;
  uint32_t time = 0;   // the frame's time value
  int64_t index = -1;  // the pattern's stamp; -1 when the picture cannot carry one
  double lumaPsnr = 0;
  uint64_t bytes = 0;  // of the frame's bitstream, the receive header left out
  int64_t decodedMs = 0;  // steady clock, shared by the processes of the machine

  // "picture WIDTH HEIGHT KEY TIME INDEX PSNR BYTES MS" (KEY 1 or 0, PSNR in dB with two
  // decimals).
  std::string Line() const;
};

// Luma PSNR in dB of `count` samples against `reference`; 99 for identical planes.
double LumaPsnr(const uint8_t* picture, const uint8_t* reference, size_t count);

class PictureCheck : public HX_VideoDecoderBase {
 public:
  // Decodes with `decoder` (the front-end the meeting tools made) and reports every picture's
  // line, on the decoding thread, before the picture is passed on.
  PictureCheck(std::shared_ptr<HX_VideoDecoderBase> decoder, ReportLine report);
  ~PictureCheck() override;

  void OnReady2Decompress(const unsigned char* frame, unsigned long size, bool skip) override;
  void Reinit(const HX_MediaFormat& format) override;
  void Release() override;
  void ChangeFormat(const HX_MediaFormat& format) override;
  void Configure(int first, int second) override;

 private:
  void OnDecoded(const unsigned char* picture, unsigned long size, unsigned width, unsigned height,
                 unsigned fourcc);
  void OnKeyFrameRequest();

  // Recursive: a picture passed on may lead the receive stream back into the decoder.
  std::recursive_mutex m_mutex;
  const std::shared_ptr<HX_VideoDecoderBase> m_decoder;
  const ReportLine m_report;
  // The frame being decoded: its key flag, time value and bitstream bytes, for the picture it
  // yields.
  bool m_key = false;
  uint32_t m_time = 0;
  uint64_t m_bytes = 0;
};

}  // namespace hx::testing
