// The fake multicast relay over 127.0.0.1 with plain sockets on both sides: it forwards what
// senders send to its group to every receiver group with the receiver's key in the head, refuses
// datagrams whose head does not hold, and each fault knob does what it says.

#include "testing/media_relay/mcast_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace hx::testing {
namespace {

// Groups are shared by every process on the host: ports free at start keep concurrent runs apart.
uint16_t FreePort() {
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. The
  // socket is closed at once, so the port is only likely to stay free.
  const int handle = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  close(handle);
  return ntohs(address.sin_port);
}
const uint16_t kSenderPort = FreePort();
// Redraws until the port differs from the sender port.
const uint16_t kReceiverPort = [] {
  uint16_t port = FreePort();
  while (port == kSenderPort) port = FreePort();
  return port;
}();
constexpr char kSenderGroup[] = "239.255.79.1";
constexpr char kReceiverGroup[] = "239.255.79.2";
constexpr char kOtherSenderGroup[] = "239.255.79.3";
constexpr char kOtherReceiverGroup[] = "239.255.79.4";

// A plain socket joined to a receiver group on 127.0.0.1.
class GroupReader {
 public:
  explicit GroupReader(const char* group = kReceiverGroup) {
    m_handle = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // SO_REUSEADDR lets two readers share kReceiverPort on different groups, as the one-group test
    // does, and lets the port be reused across tests.
    setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kReceiverPort);
    inet_pton(AF_INET, group, &address.sin_addr);
    // Bound to the group address, so only datagrams sent to that group and port arrive.
    m_ok = bind(m_handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ip_mreq request{};
    request.imr_multiaddr = address.sin_addr;
    // Joined on loopback, the interface the relay sends out of when it is given 127.0.0.1.
    request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    m_ok =
        m_ok && setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
  }
  ~GroupReader() { close(m_handle); }
  bool ok() const { return m_ok; }
  // The next datagram within `ms`, empty when none came.
  std::vector<uint8_t> next(int ms = 5000) {
    pollfd item{m_handle, POLLIN, 0};
    // Anything but exactly one ready descriptor, whether a timeout or an error, reads as nothing.
    if (poll(&item, 1, ms) != 1) return {};
    std::vector<uint8_t> datagram(65536);
    const ssize_t n = recv(m_handle, datagram.data(), datagram.size(), 0);
    // A failed recv and a zero-length datagram both come back empty, the same as a timeout.
    datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return datagram;
  }

 private:
  int m_handle = -1;
  bool m_ok = false;
};

void SendToRelay(const std::vector<uint8_t>& datagram, const char* group = kSenderGroup) {
  const int handle = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loop{};
  loop.s_addr = htonl(INADDR_LOOPBACK);
  // Sends out of loopback, where the relay joined the sender group; multicast loopback, on by
  // default, delivers the datagram on this host.
  setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSenderPort);
  inet_pton(AF_INET, group, &to.sin_addr);
  sendto(handle, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(handle);
}

std::vector<uint8_t> Datagram(const std::vector<uint8_t>& payload, uint32_t key) {
  // Builds a head that HeadHolds accepts: the payload length little-endian at bytes 0–1, the
  // checksum at 7, the head length 14 at 8 and the key at 10–13. The relay does not read bytes 6
  // and 9.
  std::vector<uint8_t> d(14, 0);
  d[0] = static_cast<uint8_t>(payload.size());
  d[1] = static_cast<uint8_t>(payload.size() >> 8);
  d[6] = 2;
  d[7] = McastRelay::Checksum(payload.data(), payload.size());
  d[8] = 14;
  d[9] = 1;
  for (int i = 0; i < 4; ++i) d[10 + i] = static_cast<uint8_t>(key >> (8 * i));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

uint32_t KeyOf(const std::vector<uint8_t>& d) {
  // Little-endian read of bytes 10–13; the top byte is widened before the 24-bit shift so that the
  // shift cannot overflow int.
  return d[10] | (d[11] << 8) | (d[12] << 16) | (static_cast<uint32_t>(d[13]) << 24);
}

TEST(McastRelay, ChecksumOfEmptyAndSpacedBytes) {
  // 172 is the starting sum and nothing is added to it. Below, only offsets 0, 234 and 468 are
  // sampled: 172 + 1 + 2 + 3 = 178.
  EXPECT_EQ(McastRelay::Checksum(nullptr, 0), 172);
  std::vector<uint8_t> bytes(500, 0);
  bytes[0] = 1;
  bytes[234] = 2;
  bytes[468] = 3;
  bytes[1] = 100;  // not a sampled byte
  EXPECT_EQ(McastRelay::Checksum(bytes.data(), bytes.size()), 178);
}

TEST(McastRelay, ForwardsWithTheReceiversKeyAndRefusesBrokenHeads) {
  McastRelay relay;
  GroupReader reader;
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(relay.joinSenderGroup(kSenderGroup, kSenderPort, "127.0.0.1"));
  ASSERT_TRUE(relay.addReceiverGroup(kReceiverGroup, kReceiverPort, 0xCAFE, "127.0.0.1"));

  const std::vector<uint8_t> payload(400, 0x42);
  std::vector<uint8_t> broken = Datagram(payload, 1);
  // Flipping the low bit of the checksum byte makes the head fail, so this datagram is counted
  // malformed and not forwarded.
  broken[7] ^= 1;
  SendToRelay(broken);
  SendToRelay(Datagram(payload, 1));
  const std::vector<uint8_t> got = reader.next();
  // Only the key changes: the size, 14 + 400, and the payload come through as sent.
  ASSERT_EQ(got.size(), 14 + payload.size());
  EXPECT_EQ(KeyOf(got), 0xCAFEu);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 14, got.end()), payload);
  // A second datagram within 200 ms would mean the broken one was forwarded.
  EXPECT_TRUE(reader.next(200).empty());
  EXPECT_EQ(relay.counters().received, 2u);
  EXPECT_EQ(relay.counters().malformed, 1u);
}

// A receiver of one sender group gets that group's datagrams alone; the relay counts per group.
TEST(McastRelay, ReceiverOfOneSenderGroupGetsThatGroupAlone) {
  McastRelay relay;
  GroupReader first(kReceiverGroup);
  GroupReader second(kOtherReceiverGroup);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  const McastRelay::Group senderA{kSenderGroup, kSenderPort};
  const McastRelay::Group senderB{kOtherSenderGroup, kSenderPort};
  // Refused because no sender group has been joined yet.
  EXPECT_FALSE(relay.addReceiverGroup(kReceiverGroup, kReceiverPort, 1, "127.0.0.1", senderA))
      << "a sender group that was never joined";
  ASSERT_TRUE(relay.joinSenderGroup(senderA.address, senderA.port, "127.0.0.1"));
  // Both sender groups share kSenderPort; binding to the group address keeps their traffic apart.
  ASSERT_TRUE(relay.joinSenderGroup(senderB.address, senderB.port, "127.0.0.1"));
  ASSERT_TRUE(relay.addReceiverGroup(kReceiverGroup, kReceiverPort, 0xA, "127.0.0.1", senderA));
  ASSERT_TRUE(
      relay.addReceiverGroup(kOtherReceiverGroup, kReceiverPort, 0xB, "127.0.0.1", senderB));

  SendToRelay(Datagram({1}, 7), kSenderGroup);
  SendToRelay(Datagram({2}, 7), kSenderGroup);
  SendToRelay(Datagram({3}, 7), kOtherSenderGroup);
  for (const uint8_t payload : {1, 2}) {
    const std::vector<uint8_t> got = first.next();
    // 14 head bytes plus the one-byte payload.
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got[14], payload);
    EXPECT_EQ(KeyOf(got), 0xAu);
  }
  const std::vector<uint8_t> got = second.next();
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[14], 3);
  EXPECT_EQ(KeyOf(got), 0xBu);
  EXPECT_TRUE(first.next(200).empty());
  EXPECT_TRUE(second.next(200).empty());
  EXPECT_EQ(relay.receivedFrom(senderA), 2u);
  EXPECT_EQ(relay.receivedFrom(senderB), 1u);
  EXPECT_EQ(relay.sentTo({kReceiverGroup, kReceiverPort}), 2u);
  EXPECT_EQ(relay.sentTo({kOtherReceiverGroup, kReceiverPort}), 1u);
  // A port that was never joined counts 0, even with a joined address.
  EXPECT_EQ(relay.receivedFrom({kSenderGroup, static_cast<uint16_t>(kSenderPort + 1)}), 0u);
}

// Each knob at full strength on its own.
TEST(McastRelay, FaultKnobs) {
  struct Case {
    const char* name;
    McastRelay::Faults faults;
    int expectedCount;  // datagrams out for one in
  };
  auto with = [](auto set) {
    McastRelay::Faults faults;
    set(faults);
    return faults;
  };
  // Reorder is not a case here, because a lone datagram would be held and never sent;
  // ReorderSwapsNeighbours covers it.
  const Case cases[] = {
      {"drop", with([](auto& f) { f.drop = 1; }), 0},
      {"duplicate", with([](auto& f) { f.duplicate = 1; }), 2},
      {"spoil key", with([](auto& f) { f.spoilKey = 1; }), 1},
      {"spoil checksum", with([](auto& f) { f.spoilChecksum = 1; }), 1},
      {"cut", with([](auto& f) { f.cut = 1; }), 1},
  };
  const std::vector<uint8_t> payload(300, 0x17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McastRelay relay;
    GroupReader reader;
    ASSERT_TRUE(reader.ok());
    // Set before joining, so every draw comes from the fresh seed and each case repeats between
    // runs.
    relay.setFaults(c.faults);
    ASSERT_TRUE(relay.joinSenderGroup(kSenderGroup, kSenderPort, "127.0.0.1"));
    ASSERT_TRUE(relay.addReceiverGroup(kReceiverGroup, kReceiverPort, 0xCAFE, "127.0.0.1"));
    SendToRelay(Datagram(payload, 1));
    std::vector<std::vector<uint8_t>> out;
    // Waits up to 1 s for the first datagram, then reads until 300 ms pass with nothing. An empty
    // read ends the loop, so a copy cut to zero bytes would also read as none.
    for (std::vector<uint8_t> d = reader.next(1000); !d.empty(); d = reader.next(300)) {
      out.push_back(d);
    }
    ASSERT_EQ(static_cast<int>(out.size()), c.expectedCount);
    if (out.empty()) continue;
    const std::vector<uint8_t>& d = out[0];
    // The spoiled key is XORed with a nonzero constant, so it can never equal 0xCAFE.
    if (c.faults.spoilKey > 0) EXPECT_NE(KeyOf(d), 0xCAFEu);
    if (c.faults.spoilChecksum > 0) EXPECT_FALSE(McastRelay::HeadHolds(d.data(), d.size()));
    // A cut copy is always at least one byte short of the full 314.
    if (c.faults.cut > 0) EXPECT_LT(d.size(), 14 + payload.size());
  }
}

// Reordering holds one datagram back until the next has gone.
TEST(McastRelay, ReorderSwapsNeighbours) {
  McastRelay relay;
  GroupReader reader;
  ASSERT_TRUE(reader.ok());
  McastRelay::Faults faults;
  faults.reorder = 1;
  relay.setFaults(faults);
  ASSERT_TRUE(relay.joinSenderGroup(kSenderGroup, kSenderPort, "127.0.0.1"));
  ASSERT_TRUE(relay.addReceiverGroup(kReceiverGroup, kReceiverPort, 9, "127.0.0.1"));
  SendToRelay(Datagram({1}, 1));
  // The first datagram is held, so nothing leaves until the next one arrives.
  EXPECT_TRUE(reader.next(200).empty());
  SendToRelay(Datagram({2}, 1));
  const std::vector<uint8_t> first = reader.next();
  const std::vector<uint8_t> second = reader.next();
  ASSERT_EQ(first.size(), 15u);
  ASSERT_EQ(second.size(), 15u);
  // The second datagram goes out first, and the held one right after it.
  EXPECT_EQ(first[14], 2);
  EXPECT_EQ(second[14], 1);
}

}  // namespace
}  // namespace hx::testing
