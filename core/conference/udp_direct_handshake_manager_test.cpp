// The direct UDP handshake managers over a real conference model and real stream handlers: the
// receive stream's manager waits for, or refuses, the send stream's shared direct connection; the
// send stream's manager never builds a second one and reports a list it cannot build.

#include "core/conference/udp_direct_handshake_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/conference/model/conference.h"
#include "core/conference/store/conference_lock.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/udp_direct_connection.h"
#include "core/streams/udp_direct_media_connection.h"
#include "core/streams/udp_receiver_handlers.h"
#include "core/streams/udp_sender_direct.h"
#include "core/streams/udp_test_util.h"

namespace hx::testing {
namespace {

// What send stream the conference holds before a receive case: none, one over TCP, a direct UDP
// sender with no connection yet, or one already given a connection from NewDirect.
enum class SenderSide { kNone, kTcp, kDirectUnconnected, kDirectConnected };

class UdpDirectManagers : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    conference = std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams());
    conference->setConferenceType(0, 0, 0, false);
  }
  void TearDown() override {
    if (conference->Sender()) conference->setSender(nullptr);
    OnLoop([] {});
    LoopFixture::TearDown();
  }
  // Builds a direct connection while a ConferenceLock holds the conference's lock, since the
  // connection's constructor takes that lock object.
  std::shared_ptr<HX_ConnectionUdpDirect> NewDirect() {
    ConferenceLock lock;
    lock.set(conference.get());
    lock.Lock(conference->getLock());
    return std::make_shared<HX_ConnectionUdpDirect>(lock);
  }
  void MakeSender(SenderSide side) {
    if (side == SenderSide::kNone) return;
    auto sender = std::make_shared<HX_SenderBase>();
    if (side == SenderSide::kTcp) {
      sender->setConnectionHandler(new HX_SenderTCP());
    } else {
      auto* handler = new HX_SenderUDPDirect();
      sender->setConnectionHandler(handler);
      // Only kDirectConnected gets a connection; kDirectUnconnected leaves the handler without
      // one, which the receive manager answers with kAskLater.
      if (side == SenderSide::kDirectConnected) handler->setConnection(NewDirect());
    }
    conference->setSender(sender);
  }

  std::shared_ptr<HX_Conference> conference;
};

TEST_F(UdpDirectManagers, ReceiverWaitsForOrRefusesTheSendersConnection) {
  struct Case {
    const char* name;
    SenderSide sender;
    int returned;
    int32_t kind;
  };
  // Without a direct UDP sender the manager gives up (-1, kNothingLeft); with one it answers 0,
  // asking again later until the sender has a connection and then handing it over as usable. No
  // case returns a trial.
  const Case cases[] = {
      {"no send stream", SenderSide::kNone, -1, HXHandshakeManagerBase::kNothingLeft},
      {"send stream over TCP", SenderSide::kTcp, -1, HXHandshakeManagerBase::kNothingLeft},
      {"direct sender not connected yet", SenderSide::kDirectUnconnected, 0,
       HXHandshakeManagerBase::kAskLater},
      {"direct sender connected", SenderSide::kDirectConnected, 0,
       HXHandshakeManagerBase::kUsableNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSender(c.sender);
    HX_ReceiverBase stream;
    stream.setStreamCapabilites(nullptr, conference.get(), "alice", "bob");
    auto* handler = new HX_ReceiverUDPDirect();
    stream.setConnectionHandler(handler);
    ReceiverHandshakeManagerUdpDC manager(&stream, 1);

    HXHandshakeManagerBase::CreateStreamResult result;
    EXPECT_EQ(manager.createStream(result), c.returned);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.trial, nullptr);
    // kAskLater must carry a positive delay, or the caller would ask again at once.
    if (c.kind == HXHandshakeManagerBase::kAskLater) EXPECT_GT(result.delay, 0u);
    if (c.kind == HXHandshakeManagerBase::kUsableNow) {
      // The usable connection must be the receive-side regular direct connection; it is recycled
      // here so it does not outlive the case.
      auto* regular = dynamic_cast<HX_ReceiverConnectionRegularUdpDirect*>(result.usable);
      ASSERT_NE(regular, nullptr);
      regular->connRecycle();
    } else {
      EXPECT_EQ(result.usable, nullptr);
    }
    // Clears the sender after each case so that the next one, kNone in particular, starts on a
    // conference without a send stream.
    conference->setSender(nullptr);
    OnLoop([] {});
  }
}

TEST_F(UdpDirectManagers, SenderNeverBuildsASecondConnectionAndReportsAFailedList) {
  // The conference belongs to no store: there is no UDP streams supervisor to build the list on.
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "already connected" : "no list possible");
    UdpTestStream stream(1);
    stream.setStreamCapabilites(nullptr, conference.get(), "alice", "bob");
    auto* handler = new HX_SenderUDPDirect();
    stream.setConnectionHandler(handler);
    // before is null when there is no connection, so the check below covers both cases: the same
    // connection stays, or the handler still has none.
    const auto before = connected ? NewDirect() : nullptr;
    if (connected) handler->setConnection(before);
    SenderHandshakeManagerUdpDC manager(&stream, 1);

    HXHandshakeManagerBase::CreateStreamResult result;
    // In both cases the manager returns -1 with kNothingLeft: a connected sender needs no second
    // connection, and without a supervisor there is no list to build.
    EXPECT_EQ(manager.createStream(result), -1);
    EXPECT_EQ(result.kind, HXHandshakeManagerBase::kNothingLeft);
    EXPECT_EQ(result.usable, nullptr);
    EXPECT_EQ(handler->getConnection(), before);
  }
}

}  // namespace
}  // namespace hx::testing
