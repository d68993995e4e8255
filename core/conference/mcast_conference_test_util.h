#pragma once
// Test support for streams of a multicast conference (type 6): a real conference store whose
// server connection is bound to 127.0.0.1 and which knows this machine's interfaces, and a
// conference in it with the multicast endpoints the server would announce ("SenderConnected" for
// the own send stream, "ReceiverConnected" for a peer's receive stream). The multicast handshake
// managers find there everything a step reads. Needs the network loop running (LoopFixture).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/conference/model/conference.h"
#include "core/conference/store/direct_store_test_util.h"
#include "core/net/address/if_addr_container.h"
#include "core/net/address/if_list.h"
#include "core/net/address/ip_address.h"
#include "core/net/address/sock_addr.h"
#include "core/streams/udp_mcast_test_util.h"

namespace hx::testing {

// The server connection's local address is the loopback address, where IPv4 multicast works.
class LoopbackBoundSession : public LoginSession {
 public:
  bool getLocalBind(HXSockAddr& address) const override {
    HXIpAddress ip;
    ip.set("127.0.0.1");
    address = HXSockAddr(ip::Proto::tcp, ip, 4307);
    return true;
  }
};

class McastConference {
 public:
  McastConference()
      : session(std::make_shared<LoopbackBoundSession>()),
        store(std::make_unique<PingStore>(session)) {
    HXIfList list;
    list.gather();
    HXIfIpAddrContainer interfaces;
    list.getIfAddrList(interfaces);
    store->setNetworkType(4, interfaces);
    conference = std::make_shared<HX_Conference>(store.get(), 1, ::conference::DefaultParams());
    conference->setConferenceType(6, 0, 0, false);
  }

  // The own send stream's group and key.
  void announceSender(const char* group, uint16_t port, uint32_t key) {
    HXAutoLock lock(conference->getLock());
    conference->addMediaEPMulticast("", key, GroupAddress(group, port), 1);
  }
  // The group and key of the receive stream of `peer`.
  void announceReceiver(const std::string& peer, const char* group, uint16_t port, uint32_t key) {
    HXAutoLock lock(conference->getLock());
    conference->addMediaEPMulticast(peer, key, GroupAddress(group, port), 2);
  }

  std::shared_ptr<LoopbackBoundSession> session;
  std::unique_ptr<PingStore> store;
  std::shared_ptr<HX_Conference> conference;
};

}  // namespace hx::testing
