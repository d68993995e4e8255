// The end of a conference that has a stream, against the fake conferencing server: alice's
// conference service (HX_ConfManager over her real transport) creates a room at the server, the
// room gets a real send stream and, in one case, a real receive stream of bob's, their connection
// trials held so that they still run when the room ends. The server answers the end with
// "ConferenceDeleted"; the room must then stay undestroyed until its streams stop, and only then
// report its statistics to the server's "LOG" service, once, before the destroyed signal.
// The hang-up under load gives bob's receive stream the real UDP receive handler (NHP receive
// queue and dispatch) behind a connection that feeds it packets from the network loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/conference/conf_service_test_util.h"
#include "core/conference/control/recording_meeting_tools.h"
#include "core/conference/store/conf_store_test_util.h"
#include "core/media/audio/audio_connector.h"
#include "core/media/video/receive/video_render.h"
#include "core/media/video/receive/video_sync.h"
#include "core/media/video/video_decoder.h"
#include "core/streams/nhp_send_queue.h"
#include "core/streams/stream_test_util.h"
#include "core/streams/udp_receiver_handlers.h"

namespace hx::testing {
namespace {


// Records the destroyed signal with how many statistics reports had been made by then.
struct DestroyOrder {
  void On(int id, const char* sid) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(id, sid != nullptr ? sid : "");
    reportsBefore.push_back(manager->sentStatistics().size());
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  HX_ConfManager* manager = nullptr;
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> seen;
  std::vector<size_t> reportsBefore;
};

class ConfDestroyStreams : public ConfServiceFixture {
 protected:
  void SetUp() override {
    ConfServiceFixture::SetUp();
    // The server answers well within the delete timer; the destroy retries come quickly.
    cm->setDelaysForTest(HX_ConfStorage::kDeleteTimerMs, 20);
    order.manager = cm.get();
    cm->conferenceDestroyed.Connect(&order, &DestroyOrder::On);
  }
  void TearDown() override {
    cm->conferenceDestroyed.Disconnect(&order, &DestroyOrder::On);
    // The rigs finish on the network loop, which the services fixture stops.
    rig.reset();
    receiveRig.reset();
    ExpectServerSatisfied();
    ConfServiceFixture::TearDown();
  }

  // A room created at the server and joined; its id, its SID in `sid`.
  int32_t Room(std::string* sid) {
    const size_t before = m_conference->Sids().size();
    EXPECT_TRUE(cm->CreateConference("room", "", 16, 0, 5, 0, 0, false));
    EXPECT_TRUE(WaitUntil([&] { return m_conference->Sids().size() == before + 1; }));
    ConferenceLock lock;
    EXPECT_TRUE(WaitUntil([&] {
      HXAutoLock guard(cm->StorageLock());
      const std::string last = cm->lastConferenceSID();
      HX_Conference* c = last.empty() ? nullptr : cm->getConferenceNL(last);
      return c != nullptr && c->isVerified();
    }));
    *sid = cm->lastConferenceSID();
    if (!cm->getConferenceLock(lock, *sid)) return 0;
    lock->setState(lock, ::conference::kStateJoined);
    return lock->getId();
  }

  // Gives the room a send stream with 50 KiB sent over 9 s that runs until rig->registry.release().
  void RunningSender(int32_t id) {
    // The rigs of an earlier room work on that room's streams: they go first.
    rig.reset();
    receiveRig.reset();
    receiver.reset();
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    sender = lock->createSender(kAlice, "", nullptr, nullptr);
    lock.Unlock();
    ASSERT_NE(sender, nullptr);
    sender->setStreamConfStat(1000, 2, 20 * 1024);
    sender->setStreamConfStat(10000, 2, 30 * 1024);
    rig = std::make_unique<StreamRig<RecordingSendHandler>>(sender.get());
    rig->registry.hold = true;
    ASSERT_TRUE(sender->startConnection("key", 0));
  }

  // Gives the room bob's receive stream: 80 KiB received, jitter 7 and 3 packets lost as its
  // handler reports them; it runs until receiveRig->registry.release().
  void RunningReceiver(int32_t id) {
    ConferenceLock lock;
    ASSERT_TRUE(cm->getConferenceLock(lock, id));
    receiver = lock->createReceiver(kAlice, kBob, nullptr);
    lock.Unlock();
    ASSERT_NE(receiver, nullptr);
    receiver->setStreamConfStat(1000, 2, 80 * 1024);
    receiveRig = std::make_unique<StreamRig<RecordingReceiveHandler>>(receiver.get());
    receiveRig->handler->jitter = 7;
    receiveRig->handler->lostPackets = 3;
    receiveRig->registry.hold = true;
    ASSERT_TRUE(receiver->startConnection("key", 0));
  }

  bool InTable(int32_t id) {
    HXAutoLock guard(cm->StorageLock());
    return cm->getConferenceNL(id) != nullptr;
  }
  size_t DestroyListSize() {
    HXAutoLock guard(cm->StorageLock());
    return cm->destroyListSizeNL();
  }

  DestroyOrder order;
  std::shared_ptr<HX_SenderBase> sender;
  std::unique_ptr<StreamRig<RecordingSendHandler>> rig;
  std::shared_ptr<HX_ReceiverBase> receiver;
  std::unique_ptr<StreamRig<RecordingReceiveHandler>> receiveRig;
};

struct EndRow {
  const char* label;
  std::function<bool(HX_ConfManager&, const std::string& sid)> end;
  const char* method;  // what reaches the server
  const char* sidKey;  // where it names the room
  bool withReceiver;
};

TEST_F(ConfDestroyStreams, DestroyedOnlyAfterTheStreamsStopThenReportedOnce) {
  const std::vector<EndRow> rows = {
      {"hang-up", [](HX_ConfManager& m, const std::string& sid) {
         return m.Hangup(sid.c_str(), nullptr, false);
       }, "Hangup", "Conference", true},
      {"deleted, server told", [](HX_ConfManager& m, const std::string& sid) {
         return m.DeleteConference(sid.c_str(), true);
       }, "DeleteConference", "Name", true},
      // Nobody else sent: no receive stream, and the jitter of none is 0.
      {"send stream only", [](HX_ConfManager& m, const std::string& sid) {
         return m.DeleteConference(sid.c_str(), true);
       }, "DeleteConference", "Name", false},
  };
  for (const EndRow& row : rows) {
    SCOPED_TRACE(row.label);
    std::string sid;
    const int32_t id = Room(&sid);
    ASSERT_NE(id, 0);
    RunningSender(id);
    if (row.withReceiver) RunningReceiver(id);
    const size_t destroyedBefore = order.count();
    const size_t logsBefore = m_conference->Logged().size();

    ASSERT_TRUE(row.end(*cm, sid));
    ReceivedMessage told;
    ASSERT_TRUE(m_server->WaitForMessage(
        [&](const ReceivedMessage& m) {
          return m.method == row.method && TextOf(m.body, row.sidKey) == sid;
        },
        kTransportWaitMs, &told));
    // The server's "ConferenceDeleted" removes the room long before the delete timer would.
    ASSERT_TRUE(WaitUntil([&] { return !InTable(id); }));
    EXPECT_TRUE(sender->isRunning());
    if (receiver) EXPECT_TRUE(receiver->isRunning());

    // Several destroy retries pass while the streams run: nothing is destroyed or reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(order.count(), destroyedBefore);
    EXPECT_EQ(DestroyListSize(), 1u);
    EXPECT_EQ(m_conference->Logged().size(), logsBefore);

    rig->registry.release();
    if (receiveRig) receiveRig->registry.release();
    ASSERT_TRUE(WaitUntil([&] { return order.count() == destroyedBefore + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return m_conference->Logged().size() == logsBefore + 1; }));
    // Later retries find nothing more to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_conference->Logged().size(), logsBefore + 1);
    EXPECT_EQ(DestroyListSize(), 0u);
    {
      std::lock_guard<std::mutex> lock(order.mutex);
      EXPECT_EQ(order.seen.back(), std::make_pair(static_cast<int>(id), sid));
      EXPECT_EQ(order.reportsBefore.back(), cm->sentStatistics().size());
    }

    const HX_Container logged = m_conference->Logged().back();
    EXPECT_EQ(TextOf(logged, "Method"), "LogPartStat");
    EXPECT_EQ(TextOf(logged, "Conference"), sid);
    EXPECT_EQ(TextOf(logged, "CallId"), kAlice);
    EXPECT_EQ(IntOf(logged, "BytesSent"), 50);
    EXPECT_EQ(IntOf(logged, "BytesRcvd"), row.withReceiver ? 80 : 0);
    stream::TConferenceStatistics block;
    size_t size = sizeof(block);
    ASSERT_TRUE(logged.GetValue("ConferenceBaseStat", HX_CNT_BINARY_VT, &block, size));
    ASSERT_EQ(size, sizeof(block));
    EXPECT_EQ(block.size, 64u);
    EXPECT_EQ(block.durationMs, 9);
    EXPECT_EQ(block.jitter, row.withReceiver ? 7u : 0u);
    EXPECT_EQ(block.lostPackets, row.withReceiver ? 3u : 0u);
    const stream::TConferenceStatistics kept = cm->sentStatistics().back().base;
    EXPECT_EQ(std::memcmp(&block, &kept, sizeof(block)), 0);
  }
}

// ---- hanging up while media enters the receive stream

// Whether the stream's hardware release has begun (its stop notice comes first) and whether it
// has ended: the network side hands nothing on once it has begun, the draw thread nothing after
// its end.
class ReleaseWatchingTools : public RecordingMeetingTools {
 public:
  void OnReceiverStop(const char* peer) override {
    stopping.store(true);
    RecordingMeetingTools::OnReceiverStop(peer);
  }
  void OnReleaseHardwareReceiver(const char* peer) override {
    released.store(true);
    RecordingMeetingTools::OnReleaseHardwareReceiver(peer);
  }
  std::atomic<bool> stopping{false};
  std::atomic<bool> released{false};
};

// Counts the pictures and format changes that reach it, and those after the release.
class CountingDecoder : public HX_VideoDecoderBase {
 public:
  explicit CountingDecoder(const std::atomic<bool>* released) : m_released(released) {}
  void OnReady2Decompress(const unsigned char*, unsigned long, bool) override { count(); }
  void ChangeFormat(const HX_MediaFormat&) override {
    formats.fetch_add(1);
    count();
  }
  void Reinit(const HX_MediaFormat&) override {}
  void Release() override {}
  void Configure(int, int) override {}
  std::atomic<int> formats{0};
  std::atomic<int> late{0};

 private:
  void count() {
    if (m_released->load()) late.fetch_add(1);
  }
  const std::atomic<bool>* const m_released;
};

class SilentRenderer : public HXVideoRenderBase {
 public:
  void OnPaint(const unsigned char*, unsigned long, unsigned, unsigned, uint32_t) override {}
};

// One whole NHP packet of `type` (first and last fragment) with its type's header and `payload`.
std::vector<uint8_t> NhpPacket(uint8_t type, uint16_t sequence, uint32_t timestamp,
                               const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet = {static_cast<uint8_t>(0x03 | (type << 4)), 0,
                                 static_cast<uint8_t>(sequence),
                                 static_cast<uint8_t>(sequence >> 8)};
  const auto le32 = [&](uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) packet.push_back(static_cast<uint8_t>(v >> shift));
  };
  if (type == HX_Nhp_Audio) le32(timestamp);
  if (type == HX_Nhp_Video) {
    packet.push_back(static_cast<uint8_t>(sequence));  // frame counter
    packet.push_back(0);                               // key frame
    le32(timestamp);
  }
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Delivers packets on the loop thread while its connection is open, as a socket's reads do: the
// connection's recycling closes it, and its destruction (a later loop job) follows the last read.
struct Feed {
  std::atomic<bool> open{true};
  HX_ReceiverUDPBase* handler = nullptr;
  uint16_t sequence[4] = {};
  uint32_t round = 0;
  std::atomic<int> rounds{0};

  static void Schedule(const std::shared_ptr<Feed>& feed) {
    HXZServer::ScheduleNetworkJob(new FunctionTask([feed] {
                                    if (!feed->open.load()) return;
                                    feed->Round();
                                    Schedule(feed);
                                  }),
                                  1);
  }
  // A format announcement (two sizes by turns, so that each one changes the format), audio, a
  // video key frame and a data payload.
  void Round() {
    HX_MediaFormat format;
    format.videoCodec = HX_MediaFormat::kCodecVP8;
    format.width = round % 2 == 0 ? 640 : 320;
    format.height = format.width * 3 / 4;
    HX_MiscCommand announcement;
    announcement.InfoRcvMFormat(format);
    const std::vector<uint8_t> command(announcement.Bytes(),
                                       announcement.Bytes() + announcement.CommandSize());
    const uint32_t time = 1000 + round * 20;
    const std::vector<uint8_t> packets[] = {
        NhpPacket(HX_Nhp_Command, sequence[0]++, 0, command),
        NhpPacket(HX_Nhp_Audio, sequence[1]++, time, std::vector<uint8_t>(40, 1)),
        NhpPacket(HX_Nhp_Video, sequence[2]++, time, std::vector<uint8_t>(64, 2)),
        NhpPacket(HX_Nhp_Data, sequence[3]++, 0, {7, 0, 'x', 'y'}),
    };
    for (const std::vector<uint8_t>& p : packets) {
      handler->onNHPDataReceived(p.data(), p.size(), p.size() + 14);
    }
    ++round;
    rounds.fetch_add(1);
  }
};

class FeedingConnection : public FakeRegular {
 public:
  FeedingConnection(HX_ReceiverUDPBase* handler, Events* events, Registry* registry)
      : FakeRegular(handler, events, registry), m_feed(std::make_shared<Feed>()) {
    m_feed->handler = handler;
  }
  void start() override {
    FakeRegular::start();
    Feed::Schedule(m_feed);
  }
  void connRecycle() override {
    m_feed->open.store(false);
    FakeRegular::connRecycle();
  }
  std::shared_ptr<Feed> feed() const { return m_feed; }

 private:
  std::shared_ptr<Feed> m_feed;
};

// The real UDP receive handler (cipher, NHP receive queue, dispatch into the stream) on the rig's
// recording hooks and a feeding connection.
class FedReceiveHandler : public RecordingNetHandlerT<HX_ReceiverUDPMCast> {
 public:
  using RecordingNetHandlerT::RecordingNetHandlerT;
  bool beforeAcquireHardware() override {
    note("before acquire");
    return HX_ReceiverUDPMCast::beforeAcquireHardware();
  }
  HX_MediaStreamRegularConnection* createRegularFromTrial(HX_MediaStreamTrialConnection*) override {
    HXAutoLock lock(owner()->getStreamLock());
    auto* connection = new FeedingConnection(this, m_events, m_registry);
    feed = connection->feed();
    setRecvQueue(std::make_unique<HX_ReceiveFrameQueueNhp>(false, 2, false), kPacketBufferSize);
    return connection;
  }
  std::shared_ptr<Feed> feed;
};

// Hanging up while bob's receive stream is connected, commands, audio, video and data entering it
// from the network loop, while its "acquire hardware" runs (held inside the meeting-caps request)
// and while a reconnect's trial runs; in each, the control side switches its filter and asks for
// key frames from another thread. Each round ends with the room destroyed, the hardware released
// once, and nothing reaching the data sink or the decoder after the release.
TEST_F(ConfDestroyStreams, HangUpWhileMediaEntersTheReceiveStream) {
  struct DataSink {
    void OnData(int, const uint8_t*, size_t) {
      if (tools->stopping.load()) late.fetch_add(1);
      payloads.fetch_add(1);
    }
    ReleaseWatchingTools* tools = nullptr;
    std::atomic<int> payloads{0};
    std::atomic<int> late{0};
  };
  // Joins a thread on every way out of a round, a failed assertion among them.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  enum Phase { kConnected, kAcquiring, kTrialRunning };
  const struct {
    const char* name;
    Phase phase;
  } rows[] = {{"connected", kConnected},
              {"acquire hardware running", kAcquiring},
              {"a trial running", kTrialRunning}};
  for (const auto& row : rows) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(row.name) + " round " + std::to_string(round));
      const bool acquiring = row.phase == kAcquiring;
      std::atomic<bool> gateEntered{false};
      std::atomic<bool> gateOpen{!acquiring};
      ReleaseWatchingTools tools;
      tools.meetingCaps = [&](HX_ClientCaps& caps) {
        caps.SetMediaFormat(HX_MediaFormat());
        gateEntered = true;
        while (!gateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      auto decoder = std::make_shared<CountingDecoder>(&tools.released);
      tools.decoder = decoder;
      tools.renderer = std::make_shared<SilentRenderer>();
      tools.videoSync = std::make_shared<CVideoSinc>();
      tools.connector = std::make_shared<HX_AudioConnector>();
      DataSink sink;
      sink.tools = &tools;

      std::string sid;
      const int32_t id = Room(&sid);
      ASSERT_NE(id, 0);
      std::shared_ptr<HX_ReceiverBase> stream;
      {
        ConferenceLock lock;
        ASSERT_TRUE(cm->getConferenceLock(lock, id));
        stream = lock->createReceiver(kAlice, kBob, nullptr);
        ASSERT_NE(stream, nullptr);
        stream->SetStreamCapabilites(&tools, lock.conference(), kBob, kAlice);
        ASSERT_TRUE(lock->initReceiver(kBob, &tools));
      }
      stream->dataReceivedSignal.Connect(&sink, &DataSink::OnData);
      auto fedRig = std::make_unique<StreamRig<FedReceiveHandler>>(stream.get());
      // A failed assertion must not leave the acquiring job held for the rig's teardown.
      struct OpenGate {
        std::atomic<bool>& open;
        ~OpenGate() { open = true; }
      } openGate{gateOpen};
      if (acquiring) {
        ASSERT_TRUE(stream->startConnection("key", 0));
        ASSERT_TRUE(fedRig->FinishTrial(true));
        ASSERT_TRUE(WaitUntil([&] { return gateEntered.load(); }));
      } else {
        ASSERT_TRUE(fedRig->Connect());
      }
      const std::shared_ptr<Feed> feed = fedRig->handler->feed;
      ASSERT_NE(feed, nullptr);

      std::atomic<bool> stop{false};
      // The control side reaches the stream through its conference, under the conference lock,
      // as the conference and the platform layer do: the stream's calls into the conference are
      // safe only while the conference lives.
      Joined control{stop, std::thread([&] {
                       for (uint32_t i = 0; !stop.load(); ++i) {
                         ConferenceLock lock;
                         if (cm->getConferenceLock(lock, id)) {
                           stream->SetFltrEnabled(i % 2 == 0 ? 0x300 : 0x100);
                           stream->OnRequestKeyFrame();
                         }
                         stream->GetAudioLevel();
                         std::this_thread::yield();
                       }
                     })};
      if (!acquiring) {
        EXPECT_TRUE(
            WaitUntil([&] { return sink.payloads.load() > 0 && decoder->formats.load() > 0; }));
      }
      if (row.phase == kTrialRunning) {
        EXPECT_TRUE(stream->reconnectServer());
        EXPECT_TRUE(WaitUntil([&] { return fedRig->TrialRunning(); }));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));

      const size_t destroyedBefore = order.count();
      ASSERT_TRUE(cm->Hangup(sid.c_str(), nullptr, false));
      // The room leaves the table at once; its destruction waits for the stream, whose shutdown
      // waits for the acquiring job.
      ASSERT_TRUE(WaitUntil([&] { return !InTable(id); }));
      gateOpen = true;
      ASSERT_TRUE(WaitUntil([&] { return order.count() == destroyedBefore + 1; }));
      EXPECT_FALSE(stream->isRunning());
      EXPECT_FALSE(stream->HardwareHeld());
      EXPECT_FALSE(feed->open.load());
      // The connection was gone before the release: no feeding round follows.
      const int rounds = feed->rounds.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(feed->rounds.load(), rounds);
      // A stream hung up while acquiring never starts its data transfer.
      if (acquiring) EXPECT_EQ(rounds, 0);
      stop = true;
      if (control.thread.joinable()) control.thread.join();

      EXPECT_TRUE(tools.stopping.load());
      EXPECT_TRUE(tools.released.load());
      const auto calls = tools.calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(),
                           std::string("OnReleaseHardwareReceiver ") + kBob),
                1);
      EXPECT_EQ(sink.late.load(), 0);
      EXPECT_EQ(decoder->late.load(), 0);
      EXPECT_EQ(tools.videoSync->SourceCount(), 0u);
      EXPECT_EQ(decoder->DecodedPictureSignal.Count(), 0u);

      stream->dataReceivedSignal.Disconnect(&sink, &DataSink::OnData);
      fedRig.reset();
      stream.reset();
    }
  }
}

}  // namespace
}  // namespace hx::testing
