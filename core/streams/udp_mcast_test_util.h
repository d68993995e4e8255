#pragma once
// Test support for multicast streams on this machine's loopback interface, where IPv4 multicast
// works: the interface entry of 127.0.0.1, a trial target on it, and a new UDP socket of the loop
// for a trial.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/net/address/if_list.h"
#include "core/net/address/ip_address.h"
#include "core/net/address/sock_addr.h"
#include "core/net/loop/zserver.h"
#include "core/streams/udp_mcast_socket.h"
#include "core/streams/udp_mcast_trial.h"

namespace hx::testing {

// The entry of 127.0.0.1 in the interface list; empty when there is none.
inline HXIpIfListItem Loopback() {
  HXIfList list;
  list.gather();
  HXIpIfAddrSet items;
  list.getIfAddrList(items);
  for (const HXIpIfListItem& item : items) {
    if (item.str() == "127.0.0.1") return item;
  }
  return {};
}

inline HXSockAddr GroupAddress(const char* group, uint16_t port) {
  HXIpAddress ip;
  EXPECT_TRUE(ip.set(group)) << group;
  return HXSockAddr(ip::Proto::udp, ip, port);
}

// `group` at `port` on the loopback interface, with the relay target's `key`.
inline HX_MediaConnectionTrialUDPMcast::ConnectTarget LoopbackTarget(const char* group,
                                                                     uint16_t port, uint32_t key) {
  HX_MediaConnectionTrialUDPMcast::ConnectTarget target;
  target.group = GroupAddress(group, port);
  target.local = Loopback();
  target.udpKey = key;
  return target;
}

inline HX_UdpMcastSocket* NewMcastSocket() {
  return HXZServer::implantNative<HX_UdpMcastSocket>(-1, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

}  // namespace hx::testing
