// A private call's media between two peer programs beside a bare socket pair, in the same run.
// Run it through bench/run_call_bench.sh: the instances need the bridge network namespace.
//
//   direct_tcp: alice and bob, each a peer program in a namespace of its own on the bridge, call
//     each other and connect directly (direct-connect type 2: a TCP stream to the peer's
//     listener).
//   tcp_relay: the same call with direct connections forbidden on bob's side, so that every
//     stream goes through the fake TCP media relay on the bridge.
//   direct_udp: both with a UDP listener, each told only the other's; the trials reach the peer
//     and the streams run over the listeners' sockets (direct-connect type 6).
// In each, one direction at a time gets a minute of synthetic media: video frames of 1-8 KB at 30
// a second and audio frames of 80-160 bytes at 50 a second, handed into the send stream, stamped
// with their send tick. The far side's recording decoders take them at delivery.
//
// Baseline: the same frames (same sizes, same stamps) over one TCP connection (for the TCP modes)
// or as one UDP datagram each (for direct_udp) between the same two addresses, each frame
// enciphered with the media packet cipher on the way out and deciphered on the way in, the two
// ends being this program started again in the instances' namespaces (--baseline-send /
// --baseline-receive, with "udp" after them for datagrams).
//
// Printed per direction: frames lost, latency p50 and p99 from hand-in to delivery (ms), and the
// CPU time of the sending and the receiving process together, each beside the baseline and with
// the verdicts: no video frame lost; CPU at most 5 times the baseline's; p50 at most the
// baseline's p50 plus the receive side's buffer delay plus 20 ms. TCP streams have no UDP
// receive queue, so that part of the buffer delay is 0 there; over UDP it is the receive queue's
// own delay ("queue-delay"), sampled while the frames flow (median). Audio losses (which the UDP
// receive queue makes when its delay rule cuts late audio) are counted, not gated.
// Video reaches the recording decoder through the receive side's video synchroniser, the play-out
// buffer that holds each frame until its play time: that hold is part of the video figure, and
// the baseline has none. So the video limit adds the synchroniser's play delay as the receiving
// peer reports it ("play-delay"), sampled while the frames flow; the median of the samples counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "core/security/stream_crypter.h"
#include "core/transport/transport_test_pki.h"
#include "core/base/container.h"
#include "testing/fake_server/endpoint_blob.h"
#include "testing/fake_server/fake_conference.h"
#include "testing/fake_server/fake_presence.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_server/fake_services.h"
#include "testing/media_relay/tcp_relay.h"
#include "testing/peer_client/peer_events.h"
#include "testing/peer_client/peer_process.h"
#include "testing/peer_client/synthetic_media.h"
#include "testing/test_support.h"

namespace {

using hx::testing::Dump;
using hx::testing::LineWords;
using hx::testing::MediaKind;
using hx::testing::PeerProcess;

constexpr int kSeconds = 60;
constexpr uint32_t kVideoFrames = 30 * kSeconds;
constexpr uint32_t kAudioFrames = 50 * kSeconds;
constexpr size_t kVideoMin = 1024;
constexpr size_t kVideoMax = 8192;
constexpr size_t kAudioMin = 80;
constexpr size_t kAudioMax = 160;
constexpr int kWaitMs = 30000;
// A run's own minute, and time for the last frames and a loaded machine on top.
constexpr int kRunWaitMs = kSeconds * 1000 + 60000;
constexpr char kAliceId[] = "alice@fake.example";
constexpr char kBobId[] = "bob@fake.example";
// The instances' addresses on the bridge's network (run_in_bridge_netns.sh: 10.79.0.1/24).
constexpr char kAliceAddress[] = "10.79.0.11/24";
constexpr char kBobAddress[] = "10.79.0.12/24";
constexpr uint16_t kMediaServerPort = 4307;
constexpr uint16_t kBaselinePort = 4411;
// The baseline's cipher key, as text (AES-128, as a call's 32-character key gives).
constexpr char kBaselineKey[] = "00112233445566778899aabbccddeeff";
constexpr int kCpuFactor = 5;
constexpr double kLatencySlackMs = 20;
constexpr uint16_t kUdpListenerPort = 4500;

// What one direction of a run measured at its two ends.
struct Direction {
  uint64_t videoLost = 0;
  uint64_t audioLost = 0;
  double videoP50 = 0, videoP99 = 0, audioP50 = 0, audioP99 = 0;
  double cpuMs = 0;
  // The receiving synchroniser's play delay for video (median of the samples; the baseline: 0).
  double videoPlayDelayMs = 0;
  size_t playDelaySamples = 0;
  // The UDP receive queue's buffer delay (median of the samples; 0 over TCP and the baseline).
  double queueDelayMs = 0;
  bool complete = false;
};

// "received KIND COUNT FIRST LAST MISSING DISORDER P50 P99" as numbers after the kind.
struct Received {
  long count = 0;
  double p50 = 0, p99 = 0;
};
std::optional<Received> ParseReceived(const std::string& line) {
  const std::vector<std::string> words = LineWords(line);
  // The peer program's lines carry "EVENT" in front.
  const size_t at = !words.empty() && words[0] == "EVENT" ? 1 : 0;
  if (words.size() != at + 9) return std::nullopt;
  Received r;
  r.count = std::atol(words[at + 2].c_str());
  r.p50 = std::atof(words[at + 7].c_str());
  r.p99 = std::atof(words[at + 8].c_str());
  return r;
}

uint64_t Lost(long expected, long got) {
  return got >= expected ? 0 : static_cast<uint64_t>(expected - got);
}

// "cpu USER SYSTEM" in microseconds, as ms.
double ParseCpuMs(const std::string& line) {
  const std::vector<std::string> words = LineWords(line);
  if (words.size() < 3) return 0;
  return (std::atof(words[words.size() - 2].c_str()) + std::atof(words.back().c_str())) / 1000.0;
}

std::string CpuLine() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return "cpu " + std::to_string(micros(usage.ru_utime)) + " " +
         std::to_string(micros(usage.ru_stime));
}

// ---- The baseline's two ends, each this program started again in an instance's namespace. ----

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// An end of the UDP baseline: no frame is empty, so an empty datagram ends the stream (sent a
// few times, as any may be lost).
constexpr int kUdpEndMarks = 5;

// Sends each kind's frames paced at its rate on a thread of its own, as the peer program hands
// them in, every frame enciphered; over TCP written with its 32-bit length in front, over UDP as
// one datagram.
int BaselineSend(const char* host, uint16_t port, bool udp) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host, &to.sin_addr);
  const int on = 1;
  if (!udp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  bool connected = false;
  for (int tries = 0; tries < 200 && !connected; ++tries) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connected) return 1;
  std::mutex writing;
  bool failed = false;
  const auto feed = [&](MediaKind kind) {
    HX_StreamCrypter crypter;
    crypter.Init(kBaselineKey);
    const bool video = kind == MediaKind::kVideo;
    const uint32_t count = video ? kVideoFrames : kAudioFrames;
    const auto period = std::chrono::microseconds(video ? 1000000 / 30 : 1000000 / 50);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + i * period);
      const std::vector<uint8_t> frame =
          video ? hx::testing::SyntheticVideoFrame(
                      i, i % 30 == 0, 0, hx::testing::SyntheticFrameSize(i, kVideoMin, kVideoMax))
                : hx::testing::SyntheticAudioFrame(
                      i, hx::testing::SyntheticFrameSize(i, kAudioMin, kAudioMax));
      out.resize(4 + frame.size() + 16);
      uint32_t size = static_cast<uint32_t>(out.size() - 4);
      const bool enciphered =
          crypter.Encrypt(frame.data(), static_cast<uint32_t>(frame.size()), out.data() + 4, size);
      std::memcpy(out.data(), &size, 4);
      std::lock_guard<std::mutex> lock(writing);
      const bool written = udp ? send(fd, out.data() + 4, size, 0) == static_cast<ssize_t>(size)
                               : WriteAll(fd, out.data(), 4 + size);
      if (!enciphered || !written) failed = true;
    }
  };
  std::thread video(feed, MediaKind::kVideo);
  feed(MediaKind::kAudio);
  video.join();
  for (int i = 0; udp && i < kUdpEndMarks; ++i) {
    send(fd, nullptr, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  std::printf("%s\n", CpuLine().c_str());
  return failed ? 1 : 0;
}

// Deciphers one frame and records its stamp at delivery; false when it does not decipher.
bool DeliverEnciphered(HX_StreamCrypter& crypter, hx::testing::FrameRecord& record,
                       const uint8_t* data, uint32_t size, std::vector<uint8_t>& plain) {
  plain.resize(size);
  uint32_t length = size;
  if (!crypter.Decrypt(data, size, plain.data(), length)) return false;
  record.Deliver(plain.data(), length);
  return true;
}

void PrintReceived(const hx::testing::FrameRecord& record) {
  for (const MediaKind kind : {MediaKind::kVideo, MediaKind::kAudio}) {
    std::printf("received %s\n", record.Line(kind).c_str());
  }
  std::printf("%s\n", CpuLine().c_str());
}

// Takes the datagrams on `port` until the sender's end mark (or a silence as long as the wait),
// deciphers each frame and records its stamp at delivery; then prints what it received and its
// CPU time.
int BaselineReceiveUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  // A minute of video at up to 8 KB a frame arrives in bursts: room for them in the socket.
  const int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) return 1;
  const timeval limit{kWaitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::printf("listening\n");
  std::fflush(stdout);
  HX_StreamCrypter crypter;
  crypter.Init(kBaselineKey);
  hx::testing::FrameRecord record;
  std::vector<uint8_t> in(1 << 16);
  std::vector<uint8_t> plain;
  for (;;) {
    const ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n <= 0) break;  // the end mark, or silence
    if (!DeliverEnciphered(crypter, record, in.data(), static_cast<uint32_t>(n), plain)) return 1;
  }
  close(fd);
  PrintReceived(record);
  return 0;
}

// Takes one connection, deciphers each frame and records its stamp at delivery; at the end of
// the stream prints what it received and its CPU time.
int BaselineReceive(uint16_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) return 1;
  if (listen(listener, 1) != 0) return 1;
  // A sender that never comes, or stops halfway, ends the wait instead of hanging the run.
  const timeval limit{kWaitMs / 1000, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::printf("listening\n");
  std::fflush(stdout);
  const int fd = accept(listener, nullptr, nullptr);
  close(listener);
  if (fd < 0) return 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  HX_StreamCrypter crypter;
  crypter.Init(kBaselineKey);
  hx::testing::FrameRecord record;
  std::vector<uint8_t> in;
  std::vector<uint8_t> plain;
  uint32_t size = 0;
  while (ReadAll(fd, reinterpret_cast<uint8_t*>(&size), 4)) {
    if (size == 0 || size > (1u << 20)) return 1;
    in.resize(size);
    if (!ReadAll(fd, in.data(), size)) break;
    if (!DeliverEnciphered(crypter, record, in.data(), size, plain)) return 1;
  }
  close(fd);
  PrintReceived(record);
  return 0;
}

// ---- The bench's side. ----

struct Environment {
  std::string binaryDir, bridge, helper, self;
};

std::optional<Environment> ReadEnvironment() {
  const char* binary = std::getenv("HX_BINARY_DIR");
  const char* bridge = std::getenv("HX_BRIDGE_IPV4");
  const char* helper = std::getenv("HX_INSTANCE_NETNS");
  if (binary == nullptr || bridge == nullptr || helper == nullptr) return std::nullopt;
  // The baseline's ends are this program again.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return Environment{binary, bridge, helper, self.string()};
}

std::string HostOf(const char* address) {
  return std::string(address).substr(0, std::string(address).find('/'));
}

// One direction of the baseline: receiver in `toName` at `toAddress`, sender in `fromName`.
Direction BaselineDirection(const Environment& env, bool udp, const char* fromName,
                            const char* fromAddress, const char* toName, const char* toAddress) {
  Direction d;
  PeerProcess receiver;
  PeerProcess sender;
  std::vector<std::string> receive = {"run", toName, toAddress, env.self, "--baseline-receive",
                                      std::to_string(kBaselinePort)};
  std::vector<std::string> send = {"run", fromName, fromAddress, env.self, "--baseline-send",
                                   HostOf(toAddress), std::to_string(kBaselinePort)};
  if (udp) {
    receive.push_back("udp");
    send.push_back("udp");
  }
  if (!receiver.Start(env.helper, receive) || !receiver.WaitLine("listening", kWaitMs) ||
      !sender.Start(env.helper, send)) {
    return d;
  }
  std::string video, audio, sentCpu, receivedCpu;
  if (!sender.WaitLine("cpu", kRunWaitMs, &sentCpu) || sender.Finish() != 0 ||
      !receiver.WaitLine("received video", kWaitMs, &video) ||
      !receiver.WaitLine("received audio", kWaitMs, &audio) ||
      !receiver.WaitLine("cpu", kWaitMs, &receivedCpu)) {
    std::fprintf(stderr, "baseline failed\n%s%s", Dump(sender).c_str(), Dump(receiver).c_str());
    return d;
  }
  const std::optional<Received> v = ParseReceived(video);
  const std::optional<Received> a = ParseReceived(audio);
  if (!v || !a) return d;
  d.videoLost = Lost(kVideoFrames, v->count);
  d.audioLost = Lost(kAudioFrames, a->count);
  d.videoP50 = v->p50;
  d.videoP99 = v->p99;
  d.audioP50 = a->p50;
  d.audioP99 = a->p99;
  d.cpuMs = ParseCpuMs(sentCpu) + ParseCpuMs(receivedCpu);
  d.complete = true;
  return d;
}

// The fake server, its conference and presence services and the relay on the bridge, with the
// two accounts.
class CallSetting {
 public:
  explicit CallSetting(const Environment& env) : m_env(env) {}
  ~CallSetting() {
    for (auto& peer : m_peers) peer->Finish();
  }

  bool Start() {
    hx::testing::TransportTestPki* pki = hx::testing::SharedTransportPki();
    if (pki == nullptr) return false;
    m_rootFile = m_dir.path() + "/root.pem";
    std::ofstream(m_rootFile) << pki->root.cert_pem;
    hx::testing::FakeServerOptions options;
    options.bind_address = m_env.bridge;
    options.connection.handshake_reply.secure = true;
    options.connection.secure_identity = pki->Identity(pki->server);
    m_server = std::make_unique<hx::testing::FakeServer>(options);
    std::string error;
    if (!m_server->Start(&error)) return false;
    m_services = std::make_unique<hx::testing::FakeServices>(*m_server, "fake#vcs");
    m_services->SetSendConfigurationAfterLogin(false);
    for (const char* login : {kAliceId, kBobId}) {
      hx::testing::FakeAccount account;
      account.login = login;
      account.password = "secret";
      m_services->AddAccount(account);
    }
    m_conference = std::make_unique<hx::testing::FakeConference>(*m_server, *m_services,
                                                                 m_env.bridge + "#vcs");
    m_presence = std::make_unique<hx::testing::FakePresence>(*m_server, *m_services);
    m_presence->WatchConference(m_conference.get());
    return m_relay.start(m_env.bridge.c_str(), kMediaServerPort);
  }

  void SetAcceptDirectConnect(int value) { m_conference->SetAcceptDirectConnect(value); }
  // Tells each instance the other's UDP listener, as the server passes endpoints on.
  bool SendUdpEndpoints() {
    for (auto [to, about, address] : {std::tuple{kAliceId, kBobId, kBobAddress},
                                      std::tuple{kBobId, kAliceId, kAliceAddress}}) {
      hx::testing::FakeEndpoint endpoint;
      endpoint.host = HostOf(address);
      endpoint.port = kUdpListenerPort;
      endpoint.protocol = "DirectUdp";
      const std::vector<uint8_t> record = hx::testing::EncodeEndpointRecord(endpoint);
      HX_Container update;
      update.AddValue("Method", "ConfigurationUpdated");
      update.AddValue("Name", about);
      update.AddValue("IPConfig", HX_CNT_BINARY_VT, record.data(), record.size());
      if (!m_conference->SendToUser(to, update)) return false;
    }
    return true;
  }
  int RelayConnections() const { return m_relay.accepted(); }

  // Both instances in a private call alice made, media flowing both ways; false on a failure
  // (printed). `streams`: alice's "streams TYPE PROBED REACHED" line. With `udp` each side is
  // told the other's UDP listener; otherwise bob sends alice his endpoints.
  bool Call(bool udp, const std::vector<std::string>& aliceExtra,
            const std::vector<std::string>& bobExtra, PeerProcess** alice, PeerProcess** bob,
            std::string* streams) {
    *bob = Peer("b", kBobAddress, kBobId, "wait:invite", bobExtra);
    *alice = Peer("a", kAliceAddress, kAliceId, std::string("call:") + kBobId, aliceExtra);
    if (*alice == nullptr || *bob == nullptr) return false;
    // Bob has alice's endpoints before he accepts, as a server that asks for them has it.
    const auto tell = [&] {
      return udp ? SendUdpEndpoints()
                 : (*bob)->Send(std::string("connect-info:") + kAliceId) &&
                       (*bob)->WaitLine("EVENT ran connect-info", kWaitMs);
    };
    const bool up = (*bob)->WaitLine("EVENT done", kWaitMs) && tell() &&
                    (*bob)->Send("accept") && (*alice)->WaitLine("EVENT open-p2p", kWaitMs) &&
                    (*bob)->WaitLine("EVENT open-p2p", kWaitMs) && (*alice)->Send("streams") &&
                    (*alice)->WaitLine("EVENT streams", kWaitMs, streams) &&
                    (*bob)->Send("streams") && (*bob)->WaitLine("EVENT streams", kWaitMs) &&
                    Warm(**alice, **bob);
    if (!up) std::fprintf(stderr, "call failed\n%s%s", Dump(**alice).c_str(), Dump(**bob).c_str());
    return up;
  }

 private:
  PeerProcess* Peer(const std::string& name, const std::string& address, const std::string& login,
                    const std::string& script, const std::vector<std::string>& extra) {
    auto peer = std::make_unique<PeerProcess>();
    std::vector<std::string> arguments = {
        "run", name, address, m_env.binaryDir + "/testing/hx_peer_client",
        "--host", m_env.bridge,
        "--port", std::to_string(m_server->port()),
        "--login", login,
        "--password", "secret",
        "--root", m_rootFile,
        "--dir", m_dir.path() + "/" + login,
        "--script", script,
        "--short-timers"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (!peer->Start(m_env.helper, arguments) || !peer->WaitLine("EVENT logged-in", kWaitMs)) {
      std::fprintf(stderr, "%s did not log in\n%s", login.c_str(), Dump(*peer).c_str());
      return nullptr;
    }
    m_peers.push_back(std::move(peer));
    return m_peers.back().get();
  }
  // The first frames on a fresh TCP stream connection can be lost while it waits for its first
  // send step: short runs of audio go both ways until each side has received some.
  static bool Warm(PeerProcess& alice, PeerProcess& bob) {
    for (int round = 0; round < 20; ++round) {
      for (PeerProcess* p : {&alice, &bob}) {
        if (!p->Send("frames audio 10 160")) return false;
      }
      for (PeerProcess* p : {&alice, &bob}) {
        if (!p->WaitLine("EVENT ran frames audio", kWaitMs)) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      bool both = true;
      for (PeerProcess* p : {&alice, &bob}) {
        std::string line;
        if (!p->Send("received") || !p->WaitLine("EVENT received audio", kWaitMs, &line)) {
          return false;
        }
        const std::optional<Received> r = ParseReceived(line);
        both = both && r && r->count > 0;
      }
      if (both) return true;
    }
    return false;
  }

  const Environment& m_env;
  hx::testing::TempDir m_dir;
  std::string m_rootFile;
  std::unique_ptr<hx::testing::FakeServer> m_server;
  std::unique_ptr<hx::testing::FakeServices> m_services;
  std::unique_ptr<hx::testing::FakeConference> m_conference;
  std::unique_ptr<hx::testing::FakePresence> m_presence;
  hx::testing::TcpMediaRelay m_relay;
  std::vector<std::unique_ptr<PeerProcess>> m_peers;
};

// What `receiver` delivered of each kind so far.
bool AskReceived(PeerProcess& receiver, Received* video, Received* audio) {
  std::string v, a;
  if (!receiver.Send("received") || !receiver.WaitLine("EVENT received video", kWaitMs, &v) ||
      !receiver.WaitLine("EVENT received audio", kWaitMs, &a)) {
    return false;
  }
  const std::optional<Received> pv = ParseReceived(v);
  const std::optional<Received> pa = ParseReceived(a);
  if (!pv || !pa) return false;
  *video = *pv;
  *audio = *pa;
  return true;
}

double AskCpuMs(PeerProcess& peer) {
  std::string line;
  if (!peer.Send("cpu") || !peer.WaitLine("EVENT cpu", kWaitMs, &line)) return 0;
  return ParseCpuMs(line);
}

// The receiver's "NAME MS" answer to `name` in ms; nullopt while it has none (negative).
std::optional<double> AskDelayMs(PeerProcess& receiver, const std::string& name) {
  std::string line;
  if (!receiver.Send(name) || !receiver.WaitLine("EVENT " + name, kWaitMs, &line)) {
    return std::nullopt;
  }
  const std::vector<std::string> words = LineWords(line);
  if (words.size() != 3) return std::nullopt;
  const double delay = std::atof(words[2].c_str());
  if (delay < 0) return std::nullopt;
  return delay;
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// A minute of media from `sender` to `receiver` through the call.
Direction CallDirection(PeerProcess& sender, PeerProcess& receiver) {
  Direction d;
  Received videoBefore, audioBefore;
  if (!AskReceived(receiver, &videoBefore, &audioBefore)) return d;
  const double cpuBefore = AskCpuMs(sender) + AskCpuMs(receiver);
  const std::string video =
      "frames video " + std::to_string(kVideoFrames) + " " + std::to_string(kVideoMin) + "-" +
      std::to_string(kVideoMax);
  const std::string audio =
      "frames audio " + std::to_string(kAudioFrames) + " " + std::to_string(kAudioMin) + "-" +
      std::to_string(kAudioMax);
  if (!sender.Send(video) || !sender.Send(audio)) return d;
  // While the frames flow, the receiver's play delay and queue delay are sampled once a second.
  std::vector<double> playDelays;
  std::vector<double> queueDelays;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunWaitMs);
  bool ran = false;
  while (!ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ran = sender.Saw("EVENT ran " + video) && sender.Saw("EVENT ran " + audio);
    if (const std::optional<double> delay = AskDelayMs(receiver, "play-delay")) {
      playDelays.push_back(*delay);
    }
    if (const std::optional<double> delay = AskDelayMs(receiver, "queue-delay")) {
      queueDelays.push_back(*delay);
    }
  }
  if (!ran) {
    std::fprintf(stderr, "frames not handed in\n%s", Dump(sender).c_str());
    return d;
  }
  // Frames still on their way: asked again until the counts stop growing.
  Received v, a;
  long lastTotal = -1;
  for (int asked = 0; asked < kWaitMs / 500; ++asked) {
    if (!AskReceived(receiver, &v, &a)) return d;
    const long total = v.count + a.count;
    if (total == lastTotal) break;
    lastTotal = total;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  d.cpuMs = AskCpuMs(sender) + AskCpuMs(receiver) - cpuBefore;
  d.videoLost = Lost(kVideoFrames, v.count - videoBefore.count);
  d.audioLost = Lost(kAudioFrames, a.count - audioBefore.count);
  d.videoP50 = v.p50;
  d.videoP99 = v.p99;
  d.audioP50 = a.p50;
  d.audioP99 = a.p99;
  d.videoPlayDelayMs = Median(playDelays);
  d.playDelaySamples = playDelays.size();
  d.queueDelayMs = Median(queueDelays);
  d.complete = true;
  return d;
}

const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

// Prints one direction beside its baseline with the verdicts; false when a gate failed.
bool Report(const char* mode, const char* direction, const Direction& call,
            const Direction& base) {
  const bool noVideoLost = call.complete && call.videoLost == 0;
  const bool cpu = call.complete && base.complete && call.cpuMs <= kCpuFactor * base.cpuMs;
  const double videoLimit =
      base.videoP50 + call.queueDelayMs + call.videoPlayDelayMs + kLatencySlackMs;
  const double audioLimit = base.audioP50 + call.queueDelayMs + kLatencySlackMs;
  // Without a play delay read in the run the video limit is unknown: the gate fails.
  const bool videoP50 =
      call.complete && call.playDelaySamples > 0 && call.videoP50 <= videoLimit;
  const bool audioP50 = call.complete && call.audioP50 <= audioLimit;
  std::printf("%s %s%s\n", mode, direction, call.complete ? "" : " (INCOMPLETE)");
  std::printf("  video lost     %6llu  baseline %6llu  [%s no video frame lost]\n",
              static_cast<unsigned long long>(call.videoLost),
              static_cast<unsigned long long>(base.videoLost), Verdict(noVideoLost));
  std::printf("  audio lost     %6llu  baseline %6llu  [counted, not gated]\n",
              static_cast<unsigned long long>(call.audioLost),
              static_cast<unsigned long long>(base.audioLost));
  std::printf("  video p50/p99  %6.1f / %6.1f ms  baseline %6.1f / %6.1f ms  [%s p50 <= %.1f ms]\n",
              call.videoP50, call.videoP99, base.videoP50, base.videoP99, Verdict(videoP50),
              videoLimit);
  std::printf("  video play delay %5.1f ms  (receiver's synchroniser, median of %zu samples)\n",
              call.videoPlayDelayMs, call.playDelaySamples);
  std::printf("  queue delay    %6.1f ms  (UDP receive queue, median; 0 over TCP)\n",
              call.queueDelayMs);
  std::printf("  audio p50/p99  %6.1f / %6.1f ms  baseline %6.1f / %6.1f ms  [%s p50 <= %.1f ms]\n",
              call.audioP50, call.audioP99, base.audioP50, base.audioP99, Verdict(audioP50),
              audioLimit);
  std::printf("  cpu (send+recv) %7.0f ms  baseline %7.0f ms  ratio %.2f  [%s <= %dx]\n",
              call.cpuMs, base.cpuMs, base.cpuMs > 0 ? call.cpuMs / base.cpuMs : 0.0, Verdict(cpu),
              kCpuFactor);
  std::fflush(stdout);
  return noVideoLost && cpu && videoP50 && audioP50;
}

struct Baseline {
  Direction aliceToBob, bobToAlice;
};

// Measured once per kind of socket, before the calls, on the addresses the calls use.
Baseline MeasureBaseline(const Environment& env, bool udp) {
  Baseline b;
  b.aliceToBob = BaselineDirection(env, udp, "a", kAliceAddress, "b", kBobAddress);
  b.bobToAlice = BaselineDirection(env, udp, "b", kBobAddress, "a", kAliceAddress);
  return b;
}
const Baseline& SharedBaseline(const Environment& env, bool udp) {
  static const Baseline tcp = MeasureBaseline(env, false);
  if (!udp) return tcp;
  static const Baseline datagrams = MeasureBaseline(env, true);
  return datagrams;
}

void SetCounters(benchmark::State& state, const char* prefix, const Direction& call,
                 const Direction& base) {
  const std::string p = prefix;
  state.counters[p + "video_lost"] = static_cast<double>(call.videoLost);
  state.counters[p + "audio_lost"] = static_cast<double>(call.audioLost);
  state.counters[p + "video_p50_ms"] = call.videoP50;
  state.counters[p + "base_video_p50_ms"] = base.videoP50;
  state.counters[p + "video_play_delay_ms"] = call.videoPlayDelayMs;
  state.counters[p + "queue_delay_ms"] = call.queueDelayMs;
  state.counters[p + "cpu_ms"] = call.cpuMs;
  state.counters[p + "base_cpu_ms"] = base.cpuMs;
}

// Arg 0: direct TCP between the instances; 1: through the fake TCP relay; 2: direct UDP.
void BM_PrivateCall(benchmark::State& state) {
  const std::optional<Environment> env = ReadEnvironment();
  if (!env) {
    state.SkipWithError("run through bench/run_call_bench.sh (bridge namespace)");
    return;
  }
  const bool relayed = state.range(0) == 1;
  const bool udp = state.range(0) == 2;
  const Baseline& base = SharedBaseline(*env, udp);
  const char* mode = udp ? "direct_udp" : relayed ? "tcp_relay" : "direct_tcp";
  const int wantedType = udp ? 6 : relayed ? 0 : 2;
  for (auto _ : state) {
    CallSetting setting(*env);
    if (!setting.Start()) {
      state.SkipWithError("fake server or relay did not start");
      return;
    }
    if (!relayed) setting.SetAcceptDirectConnect(udp ? 6 : 1);
    PeerProcess* alice = nullptr;
    PeerProcess* bob = nullptr;
    std::vector<std::string> aliceExtra, bobExtra;
    if (relayed) bobExtra = {"--no-direct"};
    if (udp) {
      // Bob's accept waits until alice, having reached him, asks for it; the invitation gives
      // the trials the client's own 7000 ms.
      aliceExtra = {"--udp-listener", std::to_string(kUdpListenerPort)};
      bobExtra = {"--udp-listener", std::to_string(kUdpListenerPort), "--dc-accept-ms",
                  std::to_string(kWaitMs), "--dc-check-ms", "7000"};
    }
    std::string streams;
    if (!setting.Call(udp, aliceExtra, bobExtra, &alice, &bob, &streams)) {
      state.SkipWithError("the call did not come up");
      return;
    }
    const std::vector<std::string> words = LineWords(streams);
    const int dcType = words.size() == 5 ? std::atoi(words[2].c_str()) : -1;
    std::printf("%s: alice's direct-connect type %d (2: direct TCP, 6: direct UDP, 0: relayed)\n",
                mode, dcType);
    const Direction ab = CallDirection(*alice, *bob);
    const Direction ba = CallDirection(*bob, *alice);
    const bool gates = Report(mode, "alice->bob", ab, base.aliceToBob) &
                       Report(mode, "bob->alice", ba, base.bobToAlice);
    // A figure is only this mode's when the media took this mode's path.
    const int relayConnections = setting.RelayConnections();
    const bool path = dcType == wantedType && (relayed || relayConnections == 0);
    std::printf("  relay connections %d  [%s media on %s]\n", relayConnections, Verdict(path),
                relayed ? "the relay" : "the direct path, none through the relay");
    const bool pass = gates && path;
    std::printf("  verdict: %s\n", Verdict(pass));
    SetCounters(state, "ab_", ab, base.aliceToBob);
    SetCounters(state, "ba_", ba, base.bobToAlice);
    state.counters["relay_connections"] = relayConnections;
    state.counters["dc_type"] = dcType;
    state.counters["pass"] = pass ? 1 : 0;
  }
}
BENCHMARK(BM_PrivateCall)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // A peer that died must show as a failed run, not end the bench on a write to its input.
  signal(SIGPIPE, SIG_IGN);
  const bool udp = std::strcmp(argv[argc - 1], "udp") == 0;
  const int args = udp ? argc - 1 : argc;
  if (args == 4 && std::strcmp(argv[1], "--baseline-send") == 0) {
    return BaselineSend(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), udp);
  }
  if (args == 3 && std::strcmp(argv[1], "--baseline-receive") == 0) {
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    return udp ? BaselineReceiveUdp(port) : BaselineReceive(port);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
