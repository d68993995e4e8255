// What a hostile peer can make a receive stream's entry points receive, once its net handler has
// reassembled it: audio and video frames of any size, data payloads too short for their prefix,
// commands whose length byte lies, format announcements with absurd or cut pictures, floods, and
// frames that arrive before the stream started or after it shut down. Every buffer is a heap block
// of exactly the size given, so that a read past it is caught by the address sanitizer.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/conference/control/receivers_stream_pool_ctl.h"
#include "core/conference/control/recording_meeting_tools.h"
#include "core/conference/model/conference.h"
#include "core/media/audio/audio_codec_factory.h"
#include "core/media/audio/audio_connector.h"
#include "core/media/video/receive/video_render.h"
#include "core/media/video/receive/video_sync.h"
#include "core/media/video/video_decoder.h"
#include "core/streams/receiver_base.h"
#include "core/streams/stream_command.h"
#include "core/streams/stream_test_util.h"
#include "core/wire/media_format.h"

namespace hx::testing {
namespace {

class FakeRenderer : public HXVideoRenderBase {
 public:
  void OnPaint(const unsigned char*, unsigned long, unsigned, unsigned, uint32_t) override {}
};

// Records the sizes of the frames and formats that reach the decoder.
class RecordingDecoder : public HX_VideoDecoderBase {
 public:
  void OnReady2Decompress(const unsigned char*, unsigned long size, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    frameSizes.push_back(size);
  }
  void Reinit(const HX_MediaFormat&) override {}
  void Release() override {}
  void ChangeFormat(const HX_MediaFormat& format) override {
    std::lock_guard<std::mutex> lock(mutex);
    formats.push_back(format);
  }
  void Configure(int, int) override {}
  std::vector<HX_MediaFormat> Formats() {
    std::lock_guard<std::mutex> lock(mutex);
    return formats;
  }
  std::vector<unsigned long> FrameSizes() {
    std::lock_guard<std::mutex> lock(mutex);
    return frameSizes;
  }

 private:
  std::mutex mutex;
  std::vector<HX_MediaFormat> formats;
  std::vector<unsigned long> frameSizes;
};

// Copies every data-track payload it is given (reading exactly the size it is told).
struct DataSink {
  void On(int channel, const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(channel);
    payloads.emplace_back(bytes, bytes + size);
  }
  std::mutex mutex;
  std::vector<int> channels;
  std::vector<std::vector<uint8_t>> payloads;
};

// A heap block of exactly `size` bytes (a zero-sized one for 0), filled with `fill`.
std::unique_ptr<uint8_t[]> Block(size_t size, uint8_t fill) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memset(block.get(), fill, size);
  return block;
}

bool Plausible(uint32_t side) {
  return side >= HX_ReceiverBase::kMinSide && side <= HX_ReceiverBase::kMaxSide;
}

// A picture size is either plausible on both sides or 0 x 0.
bool SaneSize(const HX_MediaFormat& f) {
  return (f.height == 0 && f.width == 0) || (Plausible(f.height) && Plausible(f.width));
}

class HostileReceiveStream : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    tools.meetingCaps = [](HX_ClientCaps& caps) { caps.SetMediaFormat(HX_MediaFormat()); };
    tools.renderer = std::make_shared<FakeRenderer>();
    tools.decoder = decoder;
    tools.videoSync = std::make_shared<CVideoSinc>();
    tools.connector = std::make_shared<HX_AudioConnector>();
    tools.codecFactory = std::make_shared<HX_AudioCodecFactory>();
    conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
    conference->setConferenceType(5, 0, 0, false);
    sender = std::make_shared<HX_SenderBase>();
    sender->SetStreamCapabilites(nullptr, nullptr, conference.get(), "me@t", "srv");
    conference->setSender(sender);
    senderRig = std::make_unique<StreamRig<RecordingSendHandler>>(sender.get());
    receiver = std::make_shared<HX_ReceiverBase>();
    receiver->SetStreamCapabilites(&tools, conference.get(), "bob@t", "me@t");
    conference->InsertReceiver("bob@t", receiver);
    conference->initReceiver("bob@t", &tools);
    rig = std::make_unique<StreamRig<RecordingReceiveHandler>>(receiver.get());
    receiver->dataReceivedSignal.Connect(&sink, &DataSink::On);
  }
  void TearDown() override {
    receiver->dataReceivedSignal.Disconnect(&sink, &DataSink::On);
    rig.reset();
    senderRig.reset();
    conference->destroyReceivers();
    conference->setSender(nullptr);
    receiver.reset();
    sender.reset();
    conference.reset();
    LoopFixture::TearDown();
  }

  // A format announcement on the heap whose payload is `format` cut to `length` bytes (the length
  // byte says so, the bytes behind it stay).
  static std::unique_ptr<HX_MiscCommand> Announcement(
      const HX_MediaFormat& format, uint8_t length = HX_MediaFormat::kRecordSize) {
    auto command = std::make_unique<HX_MiscCommand>();
    command->InfoRcvMFormat(format);
    command->length = length;
    return command;
  }
  static HX_MediaFormat Picture(uint32_t height, uint32_t width,
                                uint32_t codec = HX_MediaFormat::kCodecVP8) {
    HX_MediaFormat format;
    format.height = height;
    format.width = width;
    format.videoCodec = codec;
    return format;
  }
  // Feeds the same frame to the audio and video entry points.
  void FeedFrame(const uint8_t* frame, size_t size, bool key) {
    receiver->AudioFrameReceived(frame, size);
    bool keyNeeded = false;
    receiver->OnVideoFrameAssembled(
        frame, size, 40, reinterpret_cast<const HX_RecvNhpVideoHeader*>(frame), key, keyNeeded);
  }

  RecordingMeetingTools tools;
  std::shared_ptr<RecordingDecoder> decoder = std::make_shared<RecordingDecoder>();
  std::shared_ptr<HX_Conference> conference;
  std::shared_ptr<HX_SenderBase> sender;
  std::shared_ptr<HX_ReceiverBase> receiver;
  std::unique_ptr<StreamRig<RecordingSendHandler>> senderRig;
  std::unique_ptr<StreamRig<RecordingReceiveHandler>> rig;
  DataSink sink;
};

TEST_F(HostileReceiveStream, DataPayloadsOfEverySizeArePassedOnOrIgnored) {
  const struct {
    std::vector<uint8_t> bytes;
    size_t size;  // what the handler claims; the block holds exactly this many bytes
    bool emitted;
    std::vector<uint8_t> payload;
  } cases[] = {
      {{}, 0, false, {}},
      {{0x00}, 1, false, {}},
      {{0xFF}, 1, false, {}},
      {{0x00, 0x00}, 2, true, {}},
      {{0xFF, 0x00}, 2, true, {}},
      {{0x00, 0x01}, 2, false, {}},
      {{0x05, 0x00, 'x'}, 3, true, {'x'}},
      {{0xFF, 0xFF, 'x'}, 3, false, {}},
      {{0x00, 0x01, 'x', 'y'}, 4, false, {}},
      {{0x01, 0x00, 'a', 'b', 'c'}, 5, true, {'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sink.payloads.clear();
    sink.channels.clear();
    auto block = Block(c.size, 0);
    if (c.size != 0) std::memcpy(block.get(), c.bytes.data(), c.size);
    EXPECT_TRUE(receiver->ProcessRecvDataPacket(block.get(), static_cast<uint16_t>(c.size)));
    ASSERT_EQ(sink.payloads.size(), c.emitted ? 1u : 0u);
    if (c.emitted) {
      EXPECT_EQ(sink.channels[0], 0);
      EXPECT_EQ(sink.payloads[0], c.payload);
    }
  }
  // A null pointer with size 0, and the largest payload a 16-bit size can describe.
  sink.payloads.clear();
  EXPECT_TRUE(receiver->ProcessRecvDataPacket(nullptr, 0));
  EXPECT_TRUE(sink.payloads.empty());
  auto huge = Block(65535, 0x5A);
  huge[0] = 0xFF;
  huge[1] = 0x00;
  EXPECT_TRUE(receiver->ProcessRecvDataPacket(huge.get(), 65535));
  ASSERT_EQ(sink.payloads.size(), 1u);
  EXPECT_EQ(sink.payloads[0], std::vector<uint8_t>(65533, 0x5A));
}

TEST_F(HostileReceiveStream,
       CommandsOfEveryCodeAndLyingLengthAreTakenOnlyWhenTheirsAndReadInBounds) {
  ASSERT_TRUE(rig->Connect());
  const uint8_t modes[] = {0, 1, 2, 4, 0xFF};
  const uint8_t results[] = {0, 1, 0xFF};
  const uint8_t lengths[] = {0, 3, 23, 24, 44, 250, 251, 255};
  for (int code = 0; code <= 255; ++code) {
    for (uint8_t mode : modes) {
      for (uint8_t result : results) {
        for (uint8_t length : lengths) {
          // The record's own 254 bytes on the heap, payload garbage, length byte as the peer lies.
          auto command = std::make_unique<HX_MiscCommand>();
          std::memset(command->data, 0xAB, sizeof command->data);
          command->code = static_cast<uint8_t>(code);
          command->mode = mode;
          command->result = result;
          command->length = length;
          const bool ours =
              (code == HX_Cmd_RcvMFormat && mode == HX_CmdMode_Info) ||
              (code == HX_Cmd_ChangeSndMFormat && mode == HX_CmdMode_Reply && result == 0);
          ASSERT_EQ(receiver->ProcessCommand(*command), ours)
              << "code " << code << " mode " << int(mode) << " result " << int(result) << " length "
              << int(length);
        }
      }
    }
  }
  // The garbage announced 0xABABABAB x 0xABABABAB: nothing of that size went anywhere.
  for (const HX_MediaFormat& f : rig->handler->formats()) EXPECT_TRUE(SaneSize(f));
  for (const HX_MediaFormat& f : decoder->Formats()) EXPECT_TRUE(SaneSize(f));
}

TEST_F(HostileReceiveStream, ImplausiblePicturesReachNobodyWithTheirSize) {
  ASSERT_TRUE(rig->Connect());
  const struct {
    uint32_t height, width, codec;
    bool kept;
  } cases[] = {
      {480, 640, HX_MediaFormat::kCodecVP8, true},
      {16, 16, HX_MediaFormat::kCodecH264, true},
      {131072, 131072, HX_MediaFormat::kCodecVP8, true},
      {15, 640, HX_MediaFormat::kCodecVP8, false},
      {480, 15, HX_MediaFormat::kCodecVP8, false},
      {131073, 640, HX_MediaFormat::kCodecVP8, false},
      {480, 131073, HX_MediaFormat::kCodecVP8, false},
      {0xFFFFFFFF, 0xFFFFFFFF, HX_MediaFormat::kCodecVP8, false},
      {0, 0, HX_MediaFormat::kCodecVP8, false},
      {480, 640, 0, false},
  };
  uint32_t baseline = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width));
    // A plausible picture first, so that the case is a change the synchroniser reports.
    ASSERT_TRUE(receiver->ProcessCommand(*Announcement(Picture(32, ++baseline))));
    const size_t before = rig->handler->formats().size();
    ASSERT_GT(before, 0u);
    EXPECT_TRUE(receiver->ProcessCommand(*Announcement(Picture(c.height, c.width, c.codec))));
    const auto formats = rig->handler->formats();
    ASSERT_EQ(formats.size(), before + 1);
    EXPECT_EQ(formats.back().height, c.kept ? c.height : 0u);
    EXPECT_EQ(formats.back().width, c.kept ? c.width : 0u);
  }
  for (const HX_MediaFormat& f : decoder->Formats()) EXPECT_TRUE(SaneSize(f));
}

TEST_F(HostileReceiveStream, CutAnnouncementsReadOnlyWhatTheyCarry) {
  ASSERT_TRUE(rig->Connect());
  ASSERT_TRUE(receiver->ProcessCommand(*Announcement(Picture(32, 32))));
  // Too short to hold a picture: accepted as the stream's command, nothing changes.
  for (uint8_t length : {0, 1, 12, 23}) {
    const size_t before = rig->handler->formats().size();
    EXPECT_TRUE(receiver->ProcessCommand(*Announcement(Picture(480, 640), length)));
    EXPECT_EQ(rig->handler->formats().size(), before) << int(length);
  }
  // Cut before the frame rate: the bytes behind the length byte (30 fps) are not read, whatever
  // the record's own size field claims.
  HX_MediaFormat format = Picture(480, 640);
  format.frameRate = 30;
  format.size = 0xFFFFFFFF;
  EXPECT_TRUE(receiver->ProcessCommand(*Announcement(format, 28)));
  const auto formats = rig->handler->formats();
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(formats.back().height, 480u);
  EXPECT_EQ(formats.back().width, 640u);
  EXPECT_EQ(formats.back().frameRate, 15u);
}

TEST_F(HostileReceiveStream, FramesOfHostileSizesAreReadInBounds) {
  ASSERT_TRUE(rig->Connect());
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 33, 641, 4095, 65535, 1 << 20};
  for (size_t size : sizes) {
    for (uint8_t fill : {0x00, 0x01, 0x7F, 0xFF}) {
      SCOPED_TRACE(std::to_string(size) + " fill " + std::to_string(fill));
      auto frame = Block(size, fill);
      FeedFrame(frame.get(), size, true);
      FeedFrame(frame.get(), size, false);
    }
  }
  // Let the draw thread release what it took; nothing shorter than the receive header reaches
  // the decoder.
  RunOnLoop([] {});
  for (unsigned long size : decoder->FrameSizes()) EXPECT_GE(size, HX_RecvNhpVideoHeader::kSize);
}

TEST_F(HostileReceiveStream, AbsurdFrameIntervalsAreSurvived) {
  ASSERT_TRUE(rig->Connect());
  const int intervals[] = {INT_MIN, -1000, -1, 0, 1, 999, 1000, 1001, INT_MAX};
  for (int round = 0; round < 3; ++round) {
    for (int interval : intervals) {
      SCOPED_TRACE(interval);
      for (bool key : {true, false}) {
        auto frame = Block(64, 0);
        frame[0] = key ? 0 : 1;
        bool keyNeeded = false;
        receiver->OnVideoFrameAssembled(frame.get(), 64, interval,
                                        reinterpret_cast<const HX_RecvNhpVideoHeader*>(frame.get()),
                                        key, keyNeeded);
      }
    }
  }
  for (unsigned long size : decoder->FrameSizes()) EXPECT_EQ(size, 64u);
}

// Announcements that switch the picture back and forth between frames, while the draw thread
// releases those frames to the decoder: every switch reaches the handler, none with a bad size.
TEST_F(HostileReceiveStream, PictureSwitchFloodBetweenFrames) {
  ASSERT_TRUE(rig->Connect());
  ASSERT_TRUE(receiver->ProcessCommand(*Announcement(Picture(32, 32))));
  const size_t before = rig->handler->formats().size();
  constexpr int kSwitches = 2000;
  for (int i = 0; i < kSwitches; ++i) {
    EXPECT_TRUE(receiver->ProcessCommand(
        *Announcement(i % 3 == 2 ? Picture(0xFFFF0000u, 8) : Picture(240 + (i % 3) * 16, 320))));
    auto frame = Block(300, static_cast<uint8_t>(i));
    frame[0] = 0;
    bool keyNeeded = false;
    receiver->OnVideoFrameAssembled(frame.get(), 300, 33,
                                    reinterpret_cast<const HX_RecvNhpVideoHeader*>(frame.get()),
                                    true, keyNeeded);
  }
  const auto formats = rig->handler->formats();
  EXPECT_EQ(formats.size(), before + kSwitches);
  for (const HX_MediaFormat& f : formats) EXPECT_TRUE(SaneSize(f));
  for (const HX_MediaFormat& f : decoder->Formats()) EXPECT_TRUE(SaneSize(f));
}

TEST_F(HostileReceiveStream, AbsurdAudioFormatThenAudioFramesAreSurvived) {
  ASSERT_TRUE(rig->Connect());
  const uint32_t absurd[] = {0, 1, 7999, 0x7FFFFFFF, 0xFFFFFFFF};
  for (uint32_t value : absurd) {
    SCOPED_TRACE(value);
    // The raw bytes of a record whose audio fields are absurd.
    HX_MediaFormat format = Picture(240, 320);
    uint8_t raw[HX_MediaFormat::kRecordSize];
    format.Store(raw);
    for (size_t offset : {16u, 20u, 24u}) std::memcpy(raw + offset, &value, 4);  // rate, tag, block
    auto command = std::make_unique<HX_MiscCommand>();
    command->code = HX_Cmd_RcvMFormat;
    command->mode = HX_CmdMode_Info;
    command->length = HX_MediaFormat::kRecordSize;
    std::memcpy(command->data, raw, sizeof raw);
    EXPECT_TRUE(receiver->ProcessCommand(*command));
    for (size_t size : {0u, 1u, 3u, 4u, 5u, 80u, 1500u}) {
      auto frame = Block(size, 0x3C);
      receiver->AudioFrameReceived(frame.get(), size);
    }
  }
  // The stream still plays a proper format afterwards.
  EXPECT_TRUE(receiver->ProcessCommand(*Announcement(HX_MediaFormat())));
  auto frame = Block(80, 0);
  receiver->AudioFrameReceived(frame.get(), 80);
  EXPECT_GE(receiver->GetAudioLevel(), 0);
}

TEST_F(HostileReceiveStream, FloodOfGarbageLeavesTheStreamWorking) {
  ASSERT_TRUE(rig->Connect());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> kind(0, 4);
  std::uniform_int_distribution<size_t> length(0, 1600);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 20000; ++i) {
    const size_t size = length(random);
    auto block = Block(size, 0);
    for (size_t b = 0; b < size; ++b) block[b] = static_cast<uint8_t>(byte(random));
    switch (kind(random)) {
      case 0:
        receiver->AudioFrameReceived(block.get(), size);
        break;
      case 1: {
        bool keyNeeded = false;
        receiver->OnVideoFrameAssembled(block.get(), size, byte(random) * 8, nullptr,
                                        size > 0 && block[0] == 0, keyNeeded);
        break;
      }
      case 2:
        receiver->ProcessRecvDataPacket(block.get(), static_cast<uint16_t>(size));
        break;
      case 3: {
        auto command = std::make_unique<HX_MiscCommand>(block.get(), size);
        receiver->ProcessCommand(*command);
        break;
      }
      default:
        receiver->afterFrameReceived(byte(random) - 128);
    }
  }
  // Still a working stream: a data payload is passed on and an announcement reaches the handler.
  sink.payloads.clear();
  const uint8_t data[] = {0x01, 0x00, 'o', 'k'};
  EXPECT_TRUE(receiver->ProcessRecvDataPacket(data, sizeof data));
  ASSERT_EQ(sink.payloads.size(), 1u);
  EXPECT_EQ(sink.payloads[0], (std::vector<uint8_t>{'o', 'k'}));
  EXPECT_TRUE(receiver->ProcessCommand(*Announcement(Picture(96, 80))));
  EXPECT_TRUE(receiver->ProcessCommand(*Announcement(Picture(480, 640))));
  ASSERT_FALSE(rig->handler->formats().empty());
  EXPECT_EQ(rig->handler->formats().back().width, 640u);
  for (const HX_MediaFormat& f : rig->handler->formats()) EXPECT_TRUE(SaneSize(f));
}

// Every entry point, with a well-formed input each, as a handler that outlived its connection
// would call them.
void CallEveryEntryPoint(HX_ReceiverBase& receiver) {
  auto frame = Block(64, 0);
  receiver.AudioFrameReceived(frame.get(), 64);
  bool keyNeeded = false;
  receiver.OnVideoFrameAssembled(frame.get(), 64, 40,
                                 reinterpret_cast<const HX_RecvNhpVideoHeader*>(frame.get()), true,
                                 keyNeeded);
  HX_MiscCommand announcement;
  announcement.InfoRcvMFormat(HX_MediaFormat());
  receiver.ProcessCommand(announcement);
  HX_MiscCommand reply;
  reply.ChangeSndMFormat(HX_MediaFormat());
  reply.Reply(0);
  receiver.ProcessCommand(reply);
  for (int count : {0, 1, -1, INT_MAX, INT_MIN}) receiver.afterFrameReceived(count);
}

TEST_F(HostileReceiveStream, EntryPointsBeforeStartAndAfterShutdownDoNothingHarmful) {
  // Before the stream ever acquired its hardware.
  CallEveryEntryPoint(*receiver);
  EXPECT_TRUE(rig->handler->formats().empty());
  EXPECT_TRUE(decoder->Formats().empty());
  EXPECT_TRUE(decoder->FrameSizes().empty());

  ASSERT_TRUE(rig->Connect());
  rig->Finish();
  ASSERT_FALSE(receiver->HardwareHeld());
  const size_t decoderFormats = decoder->Formats().size();
  CallEveryEntryPoint(*receiver);
  EXPECT_EQ(decoder->Formats().size(), decoderFormats);
  // A data payload does not need the hardware: still passed on.
  const uint8_t data[] = {0x00, 0x00, 'z'};
  EXPECT_TRUE(receiver->ProcessRecvDataPacket(data, sizeof data));
  ASSERT_EQ(sink.payloads.size(), 1u);
  EXPECT_EQ(sink.payloads[0], std::vector<uint8_t>{'z'});

  // Without a send stream in the conference, the after-frame hook has nobody to run.
  conference->setSender(nullptr);
  for (int count : {0, 1, -1, INT_MAX}) receiver->afterFrameReceived(count);
}

}  // namespace
}  // namespace hx::testing
