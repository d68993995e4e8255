// The synthetic frames of the call tests and their record: a stamp is found behind whatever a
// stream puts in front of it, a key frame's size is readable by the receive side's probe, and the
// record's summary tells lost, repeated and late frames apart.
#include "testing/peer_client/synthetic_media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/media/video/bitstream/media_probe.h"

namespace hx::testing {
namespace {

// The receive side sees a video frame as its 5-byte header (the 6-byte send prefix without the
// counter) and the bitstream.
std::vector<uint8_t> AsDelivered(const std::vector<uint8_t>& sent) {
  return std::vector<uint8_t>(sent.begin() + 1, sent.end());
}

TEST(SyntheticMediaTest, StampsAreFoundBehindTheStreamsPrefixes) {
  const uint64_t before = MonotonicMicros();
  const std::vector<uint8_t> key = AsDelivered(SyntheticVideoFrame(30, true, 1234, 4096));
  const std::vector<uint8_t> delta = AsDelivered(SyntheticVideoFrame(31, false, 1267, 4096));
  const std::vector<uint8_t> audio = SyntheticAudioFrame(7, 160);
  // The tick slot in front of the audio may or may not reach the decoder.
  const std::vector<uint8_t> bareAudio(audio.begin() + 4, audio.end());
  struct Case {
    const std::vector<uint8_t>& bytes;
    MediaKind kind;
    uint32_t sequence;
  };
  for (const Case& c : {Case{key, MediaKind::kVideo, 30}, Case{delta, MediaKind::kVideo, 31},
                        Case{audio, MediaKind::kAudio, 7}, Case{bareAudio, MediaKind::kAudio, 7}}) {
    const std::optional<FrameStamp> stamp = FindStamp(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(stamp.has_value()) << c.sequence;
    EXPECT_EQ(stamp->kind, c.kind);
    EXPECT_EQ(stamp->sequence, c.sequence);
    EXPECT_GE(stamp->sentUs, before);
    EXPECT_LE(stamp->sentUs, MonotonicMicros());
  }
  EXPECT_EQ(key.size(), 4096u + 5);
  EXPECT_EQ(audio.size(), 160u + 4);
  // Cut short, the stamp is not there to be read.
  EXPECT_FALSE(FindStamp(bareAudio.data(), FrameStamp::kSize - 1).has_value());
  EXPECT_FALSE(FindStamp(nullptr, 100).has_value());
}

TEST(SyntheticMediaTest, KeyFrameSizeIsReadableAndSmallPayloadsGrow) {
  const std::vector<uint8_t> key = AsDelivered(SyntheticVideoFrame(0, true, 0, 1));
  EXPECT_GT(key.size(), 1u + 5);
  int width = 0;
  int height = 0;
  unsigned fourcc = 0;
  int frames = 0;
  ASSERT_EQ(HX_ProbeMediaFormat(key.data() + 5, static_cast<int>(key.size() - 5), width, height,
                                fourcc, frames),
            0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_EQ(key[0], 0) << "a key frame's type";
  EXPECT_EQ(AsDelivered(SyntheticVideoFrame(1, false, 0, 4096))[0], 1);
  EXPECT_TRUE(FindStamp(key.data(), key.size()).has_value());
}

TEST(SyntheticMediaTest, SummaryTellsLostRepeatedAndLateFramesApart) {
  struct Case {
    const char* name;
    std::vector<uint32_t> delivered;
    DeliverySummary expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"complete", {0, 1, 2, 3}, {4, 0, 3, 0, 0}},
      {"one lost", {0, 1, 3}, {3, 0, 3, 1, 0}},
      {"one late", {0, 2, 1, 3}, {4, 0, 3, 0, 1}},
      {"repeated", {5, 6, 6, 7}, {4, 5, 7, 0, 1}},
  };
  for (const Case& c : cases) {
    FrameRecord record;
    for (uint32_t sequence : c.delivered) {
      const std::vector<uint8_t> frame = SyntheticAudioFrame(sequence, 40);
      record.Deliver(frame.data(), frame.size());
    }
    // Bytes without a stamp are not frames.
    const std::vector<uint8_t> noise(64, 0x11);
    record.Deliver(noise.data(), noise.size());
    const DeliverySummary s = record.Summary(MediaKind::kAudio);
    EXPECT_EQ(s.count, c.expected.count) << c.name;
    EXPECT_EQ(s.first, c.expected.first) << c.name;
    EXPECT_EQ(s.last, c.expected.last) << c.name;
    EXPECT_EQ(s.missing, c.expected.missing) << c.name;
    EXPECT_EQ(s.disorder, c.expected.disorder) << c.name;
    EXPECT_GE(s.p99Ms, s.p50Ms) << c.name;
    EXPECT_EQ(record.Summary(MediaKind::kVideo).count, 0u) << c.name;
  }
}

TEST(SyntheticMediaTest, RecordingDecodersRecordWhatTheyAreHanded) {
  auto record = std::make_shared<FrameRecord>();
  RecordingVideoDecoder video(record);
  const std::vector<uint8_t> frame = AsDelivered(SyntheticVideoFrame(4, false, 0, 100));
  video.OnReady2Decompress(frame.data(), frame.size(), true);
  RecordingAudioCodecFactory factory(record);
  const std::shared_ptr<AudioCodecBase> decoder = factory.CreateDecoder(0);
  ASSERT_EQ(decoder->Init(16000), 0);
  std::vector<uint8_t> audio = SyntheticAudioFrame(9, 160);
  uint8_t out[64];
  EXPECT_EQ(decoder->Convert(audio.data(), static_cast<int>(audio.size()), out, sizeof(out)), 0);
  EXPECT_EQ(record->Line(MediaKind::kVideo).substr(0, 12), "video 1 4 4 ");
  EXPECT_EQ(record->Line(MediaKind::kAudio).substr(0, 12), "audio 1 9 9 ");
}

}  // namespace
}  // namespace hx::testing
