// The conference's own endpoints at the media server: one entry per host and port for the send
// stream and one for the receive streams, promoted together once the server is known to work.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/conference/model/conference.h"

namespace {

using conference::PeerEndpoint;

struct Entry {
  HX_StreamClient_Type clientType;
  int32_t state;
  uint16_t port = 4307;
  bool operator==(const Entry& o) const {
    return clientType == o.clientType && state == o.state && port == o.port;
  }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{type " << e.clientType << ", state " << e.state << ", port " << e.port << "}";
}

std::shared_ptr<HX_Endpoint> Server(uint16_t port) {
  auto ep = std::make_shared<HX_Endpoint>("media", static_cast<hx::EpType>(0));
  ep->SetHost("media.test.invalid");
  ep->SetPort(port);
  ep->SetFamily(AF_INET);
  return ep;
}

std::vector<Entry> Entries(HX_Conference& conference) {
  std::vector<Entry> out;
  for (const PeerEndpoint& ep : conference.getEndpointsList().list()) {
    out.push_back({ep.clientType, ep.state, static_cast<uint16_t>(ep.getEndpoint()->GetPort())});
  }
  return out;
}

TEST(ConferenceServerEndpoints, APairIsAddedOrPromotedTogether) {
  struct Case {
    const char* name;
    std::vector<Entry> before;
    bool markGood;
    std::vector<Entry> after;
  } cases[] = {
      {"unknown, marked good", {}, true, {{1, 2}, {2, 2}}},
      {"unknown, not marked", {}, false, {{1, 4}, {2, 4}}},
      {"known pair unproven, marked good", {{1, 4}, {2, 4}}, true, {{1, 2}, {2, 2}}},
      {"known pair unproven, not marked", {{1, 4}, {2, 4}}, false, {{1, 4}, {2, 4}}},
      {"only the receive entry unproven", {{1, 2}, {2, 4}}, true, {{1, 2}, {2, 2}}},
      {"only the send entry unproven", {{1, 4}, {2, 1}}, true, {{1, 2}, {2, 2}}},
      {"neither unproven", {{1, 1}, {2, 2}}, true, {{1, 1}, {2, 2}}},
      // Half a pair counts as unknown: a whole new pair follows it.
      {"send entry alone", {{1, 4}}, true, {{1, 4}, {1, 2}, {2, 2}}},
      {"same host, another port",
       {{1, 4, 4308}, {2, 4, 4308}},
       true,
       {{1, 4, 4308}, {2, 4, 4308}, {1, 2}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conference = std::make_shared<HX_Conference>(nullptr, 1, conference::DefaultParams());
    for (const Entry& e : c.before) {
      PeerEndpoint& added = conference->getEndpointsList().add(
          e.clientType, std::make_unique<conference::PeerServerConnectEpAttr>(Server(e.port)));
      added.state = e.state;
    }
    const auto endpoint = Server(4307);
    conference->addServerMediaEP(endpoint, c.markGood);
    EXPECT_EQ(Entries(*conference), c.after);
    if (c.after.size() > c.before.size()) {
      // The new pair shares one copy of the endpoint, not the caller's record.
      const auto& list = conference->getEndpointsList().list();
      const auto receive = std::prev(list.end());
      const auto send = std::prev(receive);
      EXPECT_EQ(send->getEndpoint(), receive->getEndpoint());
      EXPECT_NE(send->getEndpoint(), endpoint);
    }
  }
}

}  // namespace
