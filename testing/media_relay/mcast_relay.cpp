/*
 * Relays multicast datagrams from joined sender groups to receiver groups on a background thread
 * that polls the sender sockets plus a wake pipe. Join and add calls build their sockets on the
 * caller's thread and append them under m_mutex, and a pipe write makes the thread rebuild its
 * poll list. Each datagram whose head holds is copied once per receiver, rewritten with that
 * receiver's key, passed through the fault draws and queued in m_pending with a due time. sendDue
 * sends the queued datagrams whose time has come, both right after relaying and after each poll
 * round. Counters, per-group counts and the random generator are shared under the same lock.
 */
#include "testing/media_relay/mcast_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace hx::testing {
namespace {

// Minimum head length; HeadHolds also rejects a head-length byte below it.
constexpr size_t kHead = 14;
// Receive buffer size, larger than any UDP payload over IPv4 or IPv6 without jumbograms, so recv
// does not cut a datagram short.
constexpr size_t kMaxDatagram = 65536;

// Steady clock milliseconds, so wall-clock changes do not move the due times of delayed datagrams.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// AI_NUMERICHOST accepts only address literals, so no name lookup happens; the first result is
// copied into `out`, and on a failed parse `out` is left untouched and false is returned. Local
// addresses are parsed with port 0.
bool Parse(const std::string& text, uint16_t port, sockaddr_storage& out, socklen_t& length) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

// The index of the interface that has `address`, 0 when none has.
unsigned InterfaceOf(const sockaddr_storage& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  // The loop stops at the first interface whose address bytes equal `address` and whose name maps
  // to a nonzero index; if if_nametoindex returns 0, the search goes on. Only the address is
  // compared, not the port.
  for (ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != address.ss_family) continue;
    const bool same =
        address.ss_family == AF_INET
            ? std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                          &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4) == 0
            : std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16) == 0;
    if (same) index = if_nametoindex(i->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

// Points the socket's multicast output at the interface of `local`.
bool SetOutput(int handle, const sockaddr_storage& local) {
  if (local.ss_family == AF_INET) {
    const in_addr address = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    // IPv4 picks the output interface directly by its address.
    return setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0;
  }
  // IPv6 needs an interface index instead, so an address that no interface has makes this fail.
  const unsigned index = InterfaceOf(local);
  return index != 0 &&
         setsockopt(handle, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0;
}

// Little-endian: the bytes {0x90, 0x01} give 400.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Adds every 234th byte, starting at offset 0, to 172 and keeps the low 8 bits. An empty payload
// gives 172; bytes 1, 2 and 3 at offsets 0, 234 and 468 give 178. Payload bytes between the
// sampled ones do not affect the result.
uint8_t McastRelay::Checksum(const uint8_t* payload, size_t length) {
  unsigned sum = 172;
  for (size_t at = 0; at < length; at += 234) sum += payload[at];
  return static_cast<uint8_t>(sum & 0xFF);
}

bool McastRelay::HeadHolds(const uint8_t* datagram, size_t size) {
  if (size < kHead) return false;
  // Byte 8 is the head length and bytes 0–1 the payload length; bytes after head + payload are
  // allowed. Example: a 400-byte payload behind a 14-byte head needs a size of at least 414, and
  // byte 7 must equal the checksum of those 400 bytes.
  const size_t head = datagram[8];
  const size_t payload = Le16(datagram);
  if (head < kHead || head + payload > size) return false;
  return datagram[7] == Checksum(datagram + head, payload);
}

McastRelay::McastRelay() {
  // Nonblocking so the thread can drain the pipe without blocking. On failure both ends become -1,
  // writes are skipped and poll ignores the negative descriptor, so new sockets and stop are
  // noticed only at the 100 ms timeout.
  if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
  // Started after the pipe exists, since run polls m_wake[0] from its first round.
  m_thread = std::thread([this] { run(); });
}

McastRelay::~McastRelay() {
  m_stop.store(true);
  // Wakes poll at once instead of after its timeout.
  if (m_wake[1] != -1) (void)!write(m_wake[1], "x", 1);
  // Joined before the sockets are closed, so the thread never polls or receives on a closed
  // handle.
  m_thread.join();
  for (const Sender& sender : m_senders) close(sender.handle);
  for (const Receiver& r : m_receivers) close(r.handle);
  for (int handle : m_wake) {
    if (handle != -1) close(handle);
  }
}

bool McastRelay::joinSenderGroup(const std::string& group, uint16_t port,
                                 const std::string& localAddress) {
  sockaddr_storage groupAddress{};
  sockaddr_storage local{};
  socklen_t groupLength = 0;
  socklen_t localLength = 0;
  if (!Parse(group, port, groupAddress, groupLength) ||
      !Parse(localAddress, 0, local, localLength)) {
    return false;
  }
  const int handle = socket(groupAddress.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle == -1) return false;
  const int on = 1;
  // Binding to the group address itself keeps out datagrams sent to other groups on the same port;
  // SO_REUSEADDR lets several groups, and other processes, bind that port.
  bool ok = setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(handle, reinterpret_cast<sockaddr*>(&groupAddress), groupLength) == 0;
  if (ok && groupAddress.ss_family == AF_INET) {
    ip_mreq request{};
    request.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&groupAddress)->sin_addr;
    // IPv4 joins on the interface named by the local address. The IPv6 branch needs that
    // interface's index, and uses 0 when no interface has the address.
    request.imr_interface = reinterpret_cast<sockaddr_in*>(&local)->sin_addr;
    ok = setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
  } else if (ok) {
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6*>(&groupAddress)->sin6_addr;
    request.ipv6mr_interface = InterfaceOf(local);
    ok = setsockopt(handle, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0;
  }
  if (!ok) {
    close(handle);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Senders are only ever appended, so the indices stored in Receiver::source and the order of the
  // poll list stay valid.
  m_senders.push_back({handle, {group, port}, 0});
  // Makes the thread rebuild its poll list with the new socket.
  if (m_wake[1] != -1) (void)!write(m_wake[1], "x", 1);
  return true;
}

bool McastRelay::addReceiverGroup(const std::string& group, uint16_t port, uint32_t key,
                                  const std::string& localAddress) {
  return addReceiver(group, port, key, localAddress, nullptr);
}

bool McastRelay::addReceiverGroup(const std::string& group, uint16_t port, uint32_t key,
                                  const std::string& localAddress, const Group& from) {
  return addReceiver(group, port, key, localAddress, &from);
}

bool McastRelay::addReceiver(const std::string& group, uint16_t port, uint32_t key,
                             const std::string& localAddress, const Group* from) {
  int source = -1;
  if (from != nullptr) {
    // Matches on the address text and port as given, so the group must be spelled exactly as when
    // it was joined.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_senders.size() && source == -1; ++i) {
      const Group& joined = m_senders[i].group;
      if (joined.address == from->address && joined.port == from->port) {
        source = static_cast<int>(i);
      }
    }
    // The lock is released here; the index found stays valid because senders are never removed.
    if (source == -1) return false;
  }
  sockaddr_storage groupAddress{};
  sockaddr_storage local{};
  socklen_t groupLength = 0;
  socklen_t localLength = 0;
  if (!Parse(group, port, groupAddress, groupLength) ||
      !Parse(localAddress, 0, local, localLength) || groupAddress.ss_family != local.ss_family) {
    return false;
  }
  const int handle = socket(groupAddress.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle == -1) return false;
  // The receiver socket is never bound; it only sends, out of the interface of `local`.
  if (!SetOutput(handle, local)) {
    close(handle);
    return false;
  }
  Receiver receiver;
  receiver.handle = handle;
  receiver.group = {group, port};
  receiver.source = source;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&groupAddress);
  // Only the first groupLength bytes are kept, and sendDue passes that size to sendto.
  receiver.address.assign(bytes, bytes + groupLength);
  receiver.key = key;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_receivers.push_back(std::move(receiver));
  // Keeps m_held the same length as m_receivers, so index r names the same receiver in both.
  m_held.emplace_back();
  return true;
}

void McastRelay::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults = faults;
  // Reseeding makes the fault draws repeat from the start for the same seed.
  m_random.seed(faults.seed);
}

McastRelay::Counters McastRelay::counters() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counters;
}

uint64_t McastRelay::receivedFrom(const Group& group) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t count = 0;
  for (const Sender& s : m_senders) {
    if (s.group.address == group.address && s.group.port == group.port) count += s.received;
  }
  return count;
}

uint64_t McastRelay::sentTo(const Group& group) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t count = 0;
  for (const Receiver& r : m_receivers) {
    if (r.group.address == group.address && r.group.port == group.port) count += r.sent;
  }
  return count;
}

bool McastRelay::chance(double share) {
  // A share of 0 draws nothing, so which knobs are set changes the sequence of draws. A share of 1
  // always holds because the draw is below 1.
  return share > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < share;
}

void McastRelay::run() {
  std::vector<uint8_t> datagram(kMaxDatagram);
  while (!m_stop.load()) {
    std::vector<pollfd> items;
    // With nothing pending, 100 ms bounds how long a stop or a missed wake goes unseen; otherwise
    // poll waits only until the front datagram is due, and never a negative time.
    int timeout = 100;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      items.push_back({m_wake[0], POLLIN, 0});
      // Senders are only added: item i + 1 stays sender i.
      for (const Sender& sender : m_senders) items.push_back({sender.handle, POLLIN, 0});
      if (!m_pending.empty()) {
        // Only the front is checked; schedule gives every entry the current delay, so entries
        // queued under one delay are due in queue order.
        timeout = static_cast<int>(std::max<int64_t>(0, m_pending.front().due - NowMs()));
      }
    }
    poll(items.data(), items.size(), timeout);
    if ((items[0].revents & POLLIN) != 0) {
      char drain[64];
      // Drains every wake byte so that the next round blocks again.
      while (read(m_wake[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < items.size(); ++i) {
      if ((items[i].revents & POLLIN) == 0) continue;
      const ssize_t n = recv(items[i].fd, datagram.data(), datagram.size(), 0);
      // Item i + 1 is sender i, hence i - 1. A failed recv is skipped, while a zero-length
      // datagram goes to relay and is counted malformed.
      if (n >= 0) relay(i - 1, datagram.data(), static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sends the delayed datagrams whose time came while poll waited.
    sendDue(NowMs());
  }
}

void McastRelay::relay(size_t sender, const uint8_t* datagram, size_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counted before the head check, so malformed datagrams appear in received and in receivedFrom
  // too.
  ++m_counters.received;
  ++m_senders[sender].received;
  if (!HeadHolds(datagram, size)) {
    ++m_counters.malformed;
    return;
  }
  const int64_t now = NowMs();
  for (size_t r = 0; r < m_receivers.size(); ++r) {
    const int source = m_receivers[r].source;
    // Receivers tied to another sender skip this datagram.
    if (source != -1 && static_cast<size_t>(source) != sender) continue;
    std::vector<uint8_t> copy(datagram, datagram + size);
    uint32_t key = m_receivers[r].key;
    // The key is written little-endian at bytes 10–13. Spoiling XORs it with a nonzero constant,
    // so the written key always differs from the receiver's.
    if (chance(m_faults.spoilKey)) key ^= 0x5A5A5A5A;
    for (int i = 0; i < 4; ++i) copy[10 + i] = static_cast<uint8_t>(key >> (8 * i));
    // Adding 1 modulo 256 always changes the checksum byte, so HeadHolds fails on this copy.
    if (chance(m_faults.spoilChecksum)) copy[7] = static_cast<uint8_t>(copy[7] + 1);
    if (chance(m_faults.cut)) {
      // The new length is drawn from 0 to one below the full size, so a cut copy is always shorter
      // and may be empty.
      copy.resize(std::uniform_int_distribution<size_t>(0, copy.size() - 1)(m_random));
    }
    // The draws come in a fixed order per receiver: key, checksum, cut, drop, duplicate, reorder.
    // A drop ends the draws for this copy.
    if (chance(m_faults.drop)) continue;
    const bool twice = chance(m_faults.duplicate);
    // Each receiver holds at most one copy. The held copy waits for this receiver's next copy that
    // is not dropped, and is never sent if none comes. With reorder 1, datagrams 1, 2, 3, 4 leave
    // as 2, 1, 4, 3.
    if (m_held[r].empty() && chance(m_faults.reorder)) {
      m_held[r] = std::move(copy);
      continue;
    }
    // A duplicate is queued right beside the original, and both are due at the same time.
    if (twice) schedule(r, copy, now);
    schedule(r, std::move(copy), now);
    if (!m_held[r].empty()) {
      schedule(r, std::move(m_held[r]), now);
      m_held[r].clear();
    }
  }
  // With no delay, the copies leave within this call.
  sendDue(now);
}

void McastRelay::schedule(size_t receiver, std::vector<uint8_t> datagram, int64_t now) {
  // The due time is the receive time plus the current delay.
  m_pending.push_back({now + m_faults.delayMs, receiver, std::move(datagram)});
}

void McastRelay::sendDue(int64_t now) {
  // Stops at the first entry that is not yet due.
  while (!m_pending.empty() && m_pending.front().due <= now) {
    const Pending& p = m_pending.front();
    Receiver& r = m_receivers[p.receiver];
    // A failed send is neither counted nor retried: the entry is removed either way. Called with
    // m_mutex held.
    if (sendto(r.handle, p.datagram.data(), p.datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(r.address.data()),
               static_cast<socklen_t>(r.address.size())) >= 0) {
      ++m_counters.sent;
      ++r.sent;
    }
    m_pending.pop_front();
  }
}

}  // namespace hx::testing
