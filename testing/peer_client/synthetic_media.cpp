/*
 * Builds synthetic encoded frames that carry a 17-byte stamp, finds that stamp again in delivered
 * bytes and sums the deliveries up. The send side calls SyntheticVideoFrame or
 * SyntheticAudioFrame, sized by SyntheticFrameSize. On the receive side, RecordingVideoDecoder and
 * the decoders of RecordingAudioCodecFactory pass each payload to FrameRecord::Deliver, which
 * turns the stamp into a sequence and a latency per kind. Summary and Line read that record under
 * the same lock.
 */
#include "testing/peer_client/synthetic_media.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace hx::testing {
namespace {

constexpr uint8_t kMagic[4] = {'H', 'X', 'S', 'F'};
// How far into a delivered frame the stamp is looked for: past a receive header, a tick slot and
// a key frame's VP8 opening.
constexpr size_t kSearchBytes = 32;
constexpr size_t kVideoPrefix = 6;
constexpr size_t kAudioTickSlot = 4;
// A VP8 key frame's opening: frame tag, start code, 320 x 240.
constexpr uint8_t kVp8KeyOpening[] = {0x50, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00};

void PutLe(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

// Layout from offset 0 is magic (4 bytes), kind (1), sequence (4) and send tick in microseconds
// (8), which is FrameStamp::kSize in all.
void PutStamp(uint8_t* out, MediaKind kind, uint32_t sequence) {
  std::memcpy(out, kMagic, sizeof(kMagic));
  out[4] = static_cast<uint8_t>(kind);
  PutLe(out + 5, sequence, 4);
  PutLe(out + 9, MonotonicMicros(), 8);
}

// The value at `fraction` of the sorted `values` (nearest rank).
double Percentile(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Nearest rank on microseconds, returned in ms. For 4 values, 0.5 gives rank 2 (sorted[1]) and
  // 0.99 gives ceil(3.96) = 4 (sorted[3]); the clamp turns a fraction of 0 into rank 1.
  const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]) / 1000.0;
}

}  // namespace

uint64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

std::vector<uint8_t> SyntheticVideoFrame(uint32_t sequence, bool key, uint32_t tick,
                                         size_t payloadBytes) {
  const size_t opening = key ? sizeof(kVp8KeyOpening) : 0;
  // The payload grows to hold the opening and the stamp. A key frame asked for 1 byte gets 10 + 17
  // = 27, so the frame is 33 bytes in all.
  std::vector<uint8_t> frame(kVideoPrefix + std::max(payloadBytes, opening + FrameStamp::kSize),
                             0);
  // Only the sequence's low byte fits the counter; the stamp keeps all 32 bits.
  frame[0] = static_cast<uint8_t>(sequence);
  frame[1] = key ? 0 : 1;
  PutLe(frame.data() + 2, tick, 4);
  if (key) std::memcpy(frame.data() + kVideoPrefix, kVp8KeyOpening, opening);
  PutStamp(frame.data() + kVideoPrefix + opening, MediaKind::kVideo, sequence);
  return frame;
}

std::vector<uint8_t> SyntheticAudioFrame(uint32_t sequence, size_t payloadBytes) {
  std::vector<uint8_t> frame(kAudioTickSlot + std::max(payloadBytes, FrameStamp::kSize), 0);
  PutStamp(frame.data() + kAudioTickSlot, MediaKind::kAudio, sequence);
  return frame;
}

size_t SyntheticFrameSize(uint32_t index, size_t minBytes, size_t maxBytes) {
  if (maxBytes <= minBytes) return minBytes;
  // A multiplicative hash spreads consecutive indices over the range.
  const uint64_t spread = (uint64_t{index} + 1) * 0x9E3779B97F4A7C15ull;
  // Takes the upper 32 bits of the product, reduced over the range's max - min + 1 sizes (81 for
  // 80 to 160), so both ends can come out. The + 1 on the index keeps index 0 from always mapping
  // to minBytes.
  return minBytes + static_cast<size_t>((spread >> 32) % (maxBytes - minBytes + 1));
}

std::optional<FrameStamp> FindStamp(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) return std::nullopt;
  // A stamp may start at offsets 0 to 32, so the scan reads at most the first 49 bytes; a buffer
  // shorter than 17 bytes never matches.
  const size_t end = std::min(size, kSearchBytes + FrameStamp::kSize);
  for (size_t at = 0; at + FrameStamp::kSize <= end; ++at) {
    const uint8_t* p = bytes + at;
    // A kind byte other than 0 or 1 means the magic matched by chance, so the scan moves on; the
    // first valid stamp wins.
    if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0 || p[4] > 1) continue;
    FrameStamp stamp;
    stamp.kind = static_cast<MediaKind>(p[4]);
    stamp.sequence = static_cast<uint32_t>(GetLe(p + 5, 4));
    stamp.sentUs = GetLe(p + 9, 8);
    return stamp;
  }
  return std::nullopt;
}

void FrameRecord::Deliver(const uint8_t* bytes, size_t size) {
  // Taken before the search and the lock so neither adds to the latency, which is the difference
  // of two readings of the one monotonic clock.
  const uint64_t now = MonotonicMicros();
  const std::optional<FrameStamp> stamp = FindStamp(bytes, size);
  if (!stamp) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_deliveries[static_cast<size_t>(stamp->kind)].push_back(
      {stamp->sequence, static_cast<int64_t>(now - stamp->sentUs)});
}

DeliverySummary FrameRecord::Summary(MediaKind kind) const {
  std::vector<Delivery> deliveries;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied under the lock so that sorting runs without holding it.
    deliveries = m_deliveries[static_cast<size_t>(kind)];
  }
  DeliverySummary summary;
  summary.count = deliveries.size();
  if (deliveries.empty()) return summary;
  std::vector<uint32_t> sequences;
  std::vector<int64_t> latencies;
  for (size_t i = 0; i < deliveries.size(); ++i) {
    // Counted in arrival order. For example, 0 2 1 3 gives one (1 after 2), and 5 6 6 7 gives one
    // (the repeated 6).
    if (i > 0 && deliveries[i].sequence <= deliveries[i - 1].sequence) ++summary.disorder;
    sequences.push_back(deliveries[i].sequence);
    latencies.push_back(deliveries[i].latencyUs);
  }
  std::sort(sequences.begin(), sequences.end());
  sequences.erase(std::unique(sequences.begin(), sequences.end()), sequences.end());
  summary.first = sequences.front();
  summary.last = sequences.back();
  // Computed over the distinct sequences in 64 bits; for example, 0 1 3 gives 3 - 0 + 1 - 3 = 1
  // missing.
  summary.missing = uint64_t{summary.last} - summary.first + 1 - sequences.size();
  std::sort(latencies.begin(), latencies.end());
  summary.p50Ms = Percentile(latencies, 0.5);
  summary.p99Ms = Percentile(latencies, 0.99);
  return summary;
}

std::string FrameRecord::Line(MediaKind kind) const {
  const DeliverySummary s = Summary(kind);
  char line[160];
  std::snprintf(line, sizeof(line), "%s %zu %u %u %llu %zu %.1f %.1f",
                kind == MediaKind::kVideo ? "video" : "audio", s.count, s.first, s.last,
                static_cast<unsigned long long>(s.missing), s.disorder, s.p50Ms, s.p99Ms);
  return line;
}

namespace {

class RecordingAudioDecoder : public AudioCodecBase {
 public:
  explicit RecordingAudioDecoder(std::shared_ptr<FrameRecord> record)
      : AudioCodecBase(false), m_record(std::move(record)) {}
  int Init(int) override {
    valid_ = true;
    return 0;
  }
  void Release() override { valid_ = false; }
  // Records the whole payload, including the tick slot when present, and writes no samples.
  int Convert(unsigned char* input, int inputBytes, unsigned char*, int) override {
    if (inputBytes > 0) m_record->Deliver(input, static_cast<size_t>(inputBytes));
    return 0;
  }
  void SetQuality(int) override {}
  void SetBitrate(int) override {}
  void UpdateBitrate(int) override {}

 private:
  const std::shared_ptr<FrameRecord> m_record;
};

}  // namespace

// The tag is ignored, and every decoder records into the factory's one shared record.
std::shared_ptr<AudioCodecBase> RecordingAudioCodecFactory::CreateDecoder(unsigned) {
  return std::make_shared<RecordingAudioDecoder>(m_record);
}

}  // namespace hx::testing
