// The network listener's bound addresses reach the fake conferencing server: once both listeners
// have completed a binding, the session hears of it and the network-configuration service sends
// "UpdateConfiguration", whose bindings (read back with the server's own reader) must be exactly
// the bound TCP and UDP addresses. The listener is bound to 127.0.0.2 only, as the transport
// manager binds it to the interface addresses without the loopback: 127.0.0.1, on which the
// server listens, must not be published.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/client/net_config_manager.h"
#include "core/client/service_test_util.h"
#include "core/net/address/addr_factory.h"
#include "core/net/address/ip_iface.h"
#include "core/net/address/net_mask.h"
#include "core/streams/net_listener.h"

namespace {

using namespace hx::testing;

// Publishes as the transport manager does: "UpdateConfiguration" while connected.
class PublishingSession : public ServiceTestSession {
 public:
  PublishingSession(HXZTransport* transport, std::shared_ptr<HX_NetConfigManager> netConfig)
      : ServiceTestSession(transport), m_netConfig(std::move(netConfig)) {}
  void onAcceptorsListUpdated(const HXZAcceptorInfo&) override {
    if (isConnected(getStateTrs())) m_netConfig->UpdateConfiguration();
  }

 private:
  const std::shared_ptr<HX_NetConfigManager> m_netConfig;
};

struct Published {
  std::string key;
  std::string host;
  uint16_t port;
  std::string protocol;
  bool operator==(const Published&) const = default;
  bool operator<(const Published& o) const { return protocol < o.protocol; }
};

class NetListenerPublishTest : public ServicesFixture {};

TEST_F(NetListenerPublishTest, BoundAddressesReachTheServerExactly) {
  ServiceClient& c = AddClient();
  c.Connect(m_server->port());
  PublishingSession publisher(c.transport.get(), c.netConfig);
  publisher.setStateTrs(HX_TransportSession::eConnected);
  auto listener = std::make_shared<HX_NetListener>(&publisher, nullptr);
  c.session->SetMembers(c.login, c.netConfig, listener);
  ASSERT_TRUE(listener->installUDP(0));

  auto en0 = std::make_shared<HXIpIface>("en0", 2, ip::IfType::ethernet);
  en0->setUpAndRunning(true);
  HXIpIfAddrSet interfaces;
  interfaces.insert(HXIpIfListItem(en0, HXAddrFactory::get("127.0.0.2"), HXNetMask(4, 8)));
  ASSERT_TRUE(listener->reBind(interfaces));

  ASSERT_TRUE(WaitFor([&] { return !m_services->Bindings().empty(); }, kTransportWaitMs));
  HXZAcceptorInfo bound = listener->getAcceptorInfo();
  ASSERT_EQ(bound.tcpAcceptors.size(), 1u);
  ASSERT_EQ(bound.udpAcceptors.size(), 1u);
  std::vector<Published> expected = {
      {"IPConfig", "127.0.0.2", bound.tcpAcceptors.front().port(), "Tcp"},
      {"IPConfig", "127.0.0.2", bound.udpAcceptors.front().port(), "DirectUdp"},
  };
  // The UDP listener's configured port 0 is below 1024: it starts at 49152.
  EXPECT_GE(bound.udpAcceptors.front().port(), 49152);
  std::vector<Published> got;
  for (const FakeBinding& b : m_services->Bindings()) {
    got.push_back({b.key, b.endpoint.host, b.endpoint.port, b.endpoint.protocol});
  }
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(m_services->Received("UpdateConfiguration").size(), 1u);

  listener->stopListener();
  c.session->SetMembers(c.login, c.netConfig, nullptr);
  listener.reset();
}

}  // namespace
