// Two participants of a multicast conference (type 6) on 127.0.0.1, each with its real send
// stream and a real receive stream of the other, built as a conference builds them: the factory
// installs the multicast handlers and handshake managers, the managers read the endpoints the
// server announced and run real trials to the groups, and the fake multicast relay carries each
// direction from the sender's group to the receiver's, with its own key in every head. The relay
// drops, duplicates, reorders and delays; the senders' redundancy makes up for it, and every
// picture that comes out is whole. Only the receive streams' video entry point records in place
// of the decoder. (The head's bytes are checked one by one in udp_sender_base_test; here the
// relay's own head check counts what does not hold.)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/conference/connection_factory.h"
#include "core/conference/mcast_conference_test_util.h"
#include "core/media/video/recv_video_header.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/receiver_base.h"
#include "core/streams/send_video_header.h"
#include "core/streams/sender_base.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_mcast.h"
#include "core/streams/udp_test_util.h"
#include "core/wire/client_caps.h"
#include "core/wire/media_format.h"
#include "testing/media_relay/mcast_relay.h"

namespace hx::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr int kFrames = 40;

// A receive stream whose assembled pictures are kept (bitstream only) in place of decoding. It
// learns the peer's codec, VP8, as the meeting tools would tell it: its queue then asks for a key
// frame after a picture it cannot complete and goes on.
class PictureRecorder : public HX_ReceiverBase {
 public:
  PictureRecorder(const std::string& senderId, const std::string& receiverId)
      : HX_ReceiverBase(senderId, receiverId) {
    requestMeetingCapsSignal.Connect(this, &PictureRecorder::AnswerCaps);
  }
  void AnswerCaps(const char*, const char*, HX_ClientCaps& caps) {
    HX_MediaFormat format;
    format.videoCodec = HX_MediaFormat::kCodecVP8;
    caps.SetMediaFormat(format);
  }
  void OnVideoFrameAssembled(const uint8_t* frame, size_t size, int, const HX_RecvNhpVideoHeader*,
                             bool, bool&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t skip = std::min(size, HX_RecvNhpVideoHeader::kSize);
    m_pictures.emplace_back(frame + skip, frame + size);
  }
  std::vector<Bytes> pictures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pictures;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Bytes> m_pictures;
};

// A picture as the encoder hands it over: counter, type (0 key), u32 timestamp (40 ms apart),
// then a bitstream whose first two bytes name the sender and the picture.
Bytes Picture(uint8_t who, int index) {
  const size_t size = 900 + 700 * static_cast<size_t>(index % 3);
  Bytes frame(6 + size);
  frame[0] = static_cast<uint8_t>(index);
  frame[1] = index % 10 == 0 ? 0 : 1;
  const uint32_t timestamp = 1000 + 40 * static_cast<uint32_t>(index);
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
  frame[6] = who;
  frame[7] = static_cast<uint8_t>(index);
  for (size_t i = 8; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + index + who);
  return frame;
}

struct Group {
  const char* address;
  uint16_t port;
  uint32_t key;
};

// One participant: its conference, its send stream and its receive stream of `peer`.
struct Participant {
  Participant(const std::string& me, const std::string& peer, const Group& sending,
              const Group& receiving)
      : sender(std::make_shared<HX_SenderBase>()),
        receiver(std::make_unique<PictureRecorder>(peer, me)) {
    rig.announceSender(sending.address, sending.port, sending.key);
    rig.announceReceiver(peer, receiving.address, receiving.port, receiving.key);
    // Three copies of every packet, 20 ms apart.
    rig.conference->setMcastRedundancy(3, 20);
    sender->SetStreamCapabilites(nullptr, nullptr, rig.conference.get(), me, "");
    receiver->SetStreamCapabilites(nullptr, rig.conference.get(), peer, me);
  }

  // What a conference does when it connects its streams.
  void connect() {
    {
      HXAutoLock lock(rig.conference->getLock());
      rig.conference->setSender(sender);
      ASSERT_TRUE(
          HX_ConferenceConnectionFactory::addConnectionHandler(sender.get(), rig.conference.get()));
      ASSERT_TRUE(HX_ConferenceConnectionFactory::addConnectionHandler(receiver.get(),
                                                                       rig.conference.get()));
    }
    EXPECT_EQ(typeid(*sender->netHandler()), typeid(HX_SenderUDPMCast));
    EXPECT_EQ(typeid(*receiver->netHandler()), typeid(HX_ReceiverUDPMCast));
    ASSERT_TRUE(sender->startConnection(kKey, 0));
    ASSERT_TRUE(receiver->startConnection(kKey, 0));
  }
  bool connected() const { return Ready(*sender) && Ready(*receiver); }

  void finish() {
    for (HX_MediaStreamBase* stream : {static_cast<HX_MediaStreamBase*>(sender.get()),
                                       static_cast<HX_MediaStreamBase*>(receiver.get())}) {
      stream->shutdownStream();
      EXPECT_TRUE(WaitUntil([&] { return stream->getStateFlags() == 0; }));
      HXHandshakeManagerBase* manager = stream->connectionManager();
      EXPECT_TRUE(WaitUntil([&] { return manager == nullptr || manager->isDone(); }));
    }
    HXAutoLock lock(rig.conference->getLock());
    rig.conference->setSender(nullptr);
  }

  static bool Ready(const HX_MediaStreamBase& stream) {
    const uint32_t flags = stream.getStateFlags();
    const uint32_t busy = HX_MediaStreamBase::kAcquireScheduled | HX_MediaStreamBase::kAcquiring;
    return (flags & HX_MediaStreamBase::kAcquired) != 0 && (flags & busy) == 0;
  }

  McastConference rig;
  std::shared_ptr<HX_SenderBase> sender;
  std::unique_ptr<PictureRecorder> receiver;
};

class ConferenceMcastStream : public LoopFixture {
 protected:
  void TearDown() override {
    for (Participant* p : {alice.get(), bob.get()}) {
      if (p != nullptr) p->finish();
    }
    // Connections and trials closed by the shutdowns are deleted on the loop.
    OnLoop([] {});
    OnLoop([] {});
    alice.reset();
    bob.reset();
    LoopFixture::TearDown();
  }

  static Group NewGroup(const char* address, uint32_t key) { return {address, FreeUdpPort(), key}; }

  std::unique_ptr<Participant> alice;
  std::unique_ptr<Participant> bob;
};

// Every picture that arrives is one that was sent, whole; loss that redundancy does not cover
// may cost a few pictures, never bytes of one.
void ExpectWholePictures(const std::vector<Bytes>& received, const std::map<int, Bytes>& sent,
                         uint8_t who) {
  EXPECT_GE(received.size(), static_cast<size_t>(kFrames * 8 / 10));
  for (const Bytes& picture : received) {
    ASSERT_GE(picture.size(), 2u);
    EXPECT_EQ(picture[0], who);
    const auto found = sent.find(picture[1]);
    ASSERT_NE(found, sent.end()) << int(picture[1]);
    EXPECT_EQ(picture, Bytes(found->second.begin() + 6, found->second.end())) << int(picture[1]);
  }
}

TEST_F(ConferenceMcastStream, PicturesCrossTheRelayBothWaysWhole) {
  const Group aliceSends = NewGroup("239.255.79.1", 0x0a000001);
  const Group bobReceives = NewGroup("239.255.79.2", 0x0b000002);
  const Group bobSends = NewGroup("239.255.79.3", 0x0b000003);
  const Group aliceReceives = NewGroup("239.255.79.4", 0x0a000004);

  McastRelay::Faults faults;
  faults.drop = 0.15;
  faults.duplicate = 0.1;
  faults.reorder = 0.15;
  faults.delayMs = 5;
  McastRelay toBob;
  McastRelay toAlice;
  faults.seed = 11;
  toBob.setFaults(faults);
  faults.seed = 12;
  toAlice.setFaults(faults);
  ASSERT_TRUE(toBob.joinSenderGroup(aliceSends.address, aliceSends.port, "127.0.0.1"));
  ASSERT_TRUE(
      toBob.addReceiverGroup(bobReceives.address, bobReceives.port, bobReceives.key, "127.0.0.1"));
  ASSERT_TRUE(toAlice.joinSenderGroup(bobSends.address, bobSends.port, "127.0.0.1"));
  ASSERT_TRUE(toAlice.addReceiverGroup(aliceReceives.address, aliceReceives.port, aliceReceives.key,
                                       "127.0.0.1"));

  alice = std::make_unique<Participant>("alice", "bob", aliceSends, aliceReceives);
  bob = std::make_unique<Participant>("bob", "alice", bobSends, bobReceives);
  alice->connect();
  bob->connect();
  ASSERT_TRUE(WaitUntil([&] { return alice->connected() && bob->connected(); }));
  const auto* handler = dynamic_cast<HX_SenderUDPMCast*>(alice->sender->netHandler());
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->multicastHead());
  EXPECT_EQ(handler->sendQueue()->RedundancyCount(), 3u);

  std::map<int, Bytes> fromAlice;
  std::map<int, Bytes> fromBob;
  auto send = [](Participant& participant, uint8_t who, int index, std::map<int, Bytes>& sent) {
    const Bytes picture = Picture(who, index);
    sent[index] = picture;
    HX_SendNhpVideoHeader header;
    header.frameCounter = picture[0];
    header.frameType = picture[1];
    return participant.sender->SendVideoStream(picture.data(), picture.size(), &header);
  };
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(send(*alice, 'a', i, fromAlice));
    ASSERT_TRUE(send(*bob, 'b', i, fromBob));
    // Paced so that no receiving socket's buffer overflows on a loaded machine: what is lost is
    // lost to the relay only.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return bob->receiver->pictures().size() >= kFrames * 8 / 10 &&
           alice->receiver->pictures().size() >= kFrames * 8 / 10;
  }));
  ExpectWholePictures(bob->receiver->pictures(), fromAlice, 'a');
  ExpectWholePictures(alice->receiver->pictures(), fromBob, 'b');
  for (const McastRelay* relay : {&toBob, &toAlice}) {
    EXPECT_GT(relay->counters().received, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(relay->counters().malformed, 0u);
  }
}

}  // namespace
}  // namespace hx::testing
