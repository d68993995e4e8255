#pragma once
// Synthetic media for the call tests: frames that carry their own sequence number and send tick,
// and the sinks a client's meeting tools hand its receive streams in place of real decoders, so
// that a test sees which frames a call delivered, in which order and how late.
//
// A stamp is 17 bytes inside a frame's payload: the magic "HXSF", the kind (0 video, 1 audio), the
// sequence number (u32 little-endian) and the send tick (u64 little-endian, microseconds of the
// system's monotonic clock, which every process on the machine shares). The sinks look for the
// magic near the start of what they are given, so the stamp survives whatever header or tick slot
// a stream puts in front of it.
//
// Thread safety: FrameRecord is locked; the video decoder runs on the video synchroniser's draw
// thread and the audio decoders on the network loop, both record into the one FrameRecord.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/audio/audio_codec.h"
#include "core/media/audio/audio_codec_factory.h"
#include "core/media/video/video_decoder.h"

namespace hx::testing {

enum class MediaKind : uint8_t { kVideo = 0, kAudio = 1 };

struct FrameStamp {
  static constexpr size_t kSize = 17;
  MediaKind kind = MediaKind::kVideo;
  uint32_t sequence = 0;
  uint64_t sentUs = 0;
};

// Microseconds of the monotonic clock.
uint64_t MonotonicMicros();

// The encoded video frame a send stream takes: the 6-byte prefix (counter, type 0 for a key frame
// else 1, the 32-bit `tick`), then `payloadBytes` of bitstream. A key frame's bitstream opens
// as a 320 x 240 VP8 key frame, so that the receive side can read its size; the stamp follows.
// Payloads too small for what they must hold grow to fit.
std::vector<uint8_t> SyntheticVideoFrame(uint32_t sequence, bool key, uint32_t tick,
                                         size_t payloadBytes);
// An encoded audio frame as a send stream takes it: the 4-byte tick slot, then `payloadBytes`
// starting with the stamp.
std::vector<uint8_t> SyntheticAudioFrame(uint32_t sequence, size_t payloadBytes);
// The payload size of the `index`th frame of a run whose sizes spread over [minBytes, maxBytes]:
// the same for every caller, so that a baseline can send exactly the bytes a call sent.
size_t SyntheticFrameSize(uint32_t index, size_t minBytes, size_t maxBytes);
// The stamp within the first bytes of `bytes`, if there is one.
std::optional<FrameStamp> FindStamp(const uint8_t* bytes, size_t size);

// What a kind's receive side delivered, summed up.
struct DeliverySummary {
  size_t count = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  // Sequence numbers between first and last that never arrived.
  uint64_t missing = 0;
  // Frames whose sequence number was not above the one before (late, or repeated).
  size_t disorder = 0;
  // From the send tick to delivery, in milliseconds.
  double p50Ms = 0;
  double p99Ms = 0;
};

class FrameRecord {
 public:
  // Records the stamp found in `bytes`, if any, as delivered now.
  void Deliver(const uint8_t* bytes, size_t size);
  DeliverySummary Summary(MediaKind kind) const;
  // "KIND COUNT FIRST LAST MISSING DISORDER P50 P99", latencies in ms with one decimal.
  std::string Line(MediaKind kind) const;

 private:
  struct Delivery {
    uint32_t sequence;
    int64_t latencyUs;
  };
  mutable std::mutex m_mutex;
  std::vector<Delivery> m_deliveries[2];
};

// A video decoder that records each frame it is handed (skipped ones too: they were delivered)
// and decodes nothing.
class RecordingVideoDecoder : public HX_VideoDecoderBase {
 public:
  explicit RecordingVideoDecoder(std::shared_ptr<FrameRecord> record)
      : m_record(std::move(record)) {}
  void OnReady2Decompress(const unsigned char* frame, unsigned long size, bool) override {
    m_record->Deliver(frame, size);
  }
  void Reinit(const HX_MediaFormat&) override {}
  void Release() override {}
  void ChangeFormat(const HX_MediaFormat&) override {}
  void Configure(int, int) override {}

 private:
  const std::shared_ptr<FrameRecord> m_record;
};

// The registered codec factory's part for the receive side: every decoder it makes records each
// payload it is handed and yields no samples. Encoders stay the real ones.
class RecordingAudioCodecFactory : public HX_AudioCodecFactory {
 public:
  explicit RecordingAudioCodecFactory(std::shared_ptr<FrameRecord> record)
      : m_record(std::move(record)) {}
  std::shared_ptr<AudioCodecBase> CreateDecoder(unsigned tag) override;

 private:
  const std::shared_ptr<FrameRecord> m_record;
};

}  // namespace hx::testing
