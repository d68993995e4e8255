// hx_peer_client: a second client for call tests, in a process of its own (the service table and
// the network loop are process-wide). It logs in to a fake server, follows a script and prints
// every call event it sees, one line each ("EVENT ..."), so that a test can read its output.
//
//   hx_peer_client --port N --login USER --password PW --root CA.pem [--host ADDRESS]
//                  [--dir FOLDER] [--script STEP,STEP,...] [--short-timers] [--dc-accept-ms N]
//                  [--dc-check-ms N]
//                  [--failing-streams] [--no-direct] [--bench-ms N] [--video-rcv N] [--level N]
//                  [--screen WxH] [--udp-listener PORT] [--camera] [--decode]
//
// ADDRESS is the server's IPv4 address (127.0.0.1 when not given). FOLDER is the working folder
// (created when missing); it stays after the program ends, so that a test can read the user's
// databases. Without it the program works in a temporary folder of its own.
//
// Steps, run in order on the main thread:
//   call:PEER            asks for a private room and invites PEER once it is created
//   room:KIND:NAME:PEER  asks for a group room of KIND (1 symmetric, 2 asymmetric, 3 role) and
//                        saves PEER for the invitation
//   wait:PREFIX          waits (20 s at most) for an event line starting with PREFIX
//   join                 joins the last room created
//   accept               accepts the last invitation received
//   connect-info:PEER    sends the own endpoints to PEER for the conference of the last
//                        invitation (else the last one created), as the client does when an
//                        invitation asks for them
//   reject:CAUSE         rejects the last invitation received with CAUSE
//   acceptrole           answers the last role event with an accept (no user named)
//   podium:BYTES         goes to the podium (a participant asks, with a preview of BYTES bytes)
//   leave                leaves the podium
//   remark               asks to make a remark
//   hangup               hangs the current conference up
//   release-sender       resets the media-format adapter as the send stream does when it stops
//   subscribe:PEER       subscribes to PEER's presence (a complete list comes back)
//   forward:TARGET:TYPE  forwards the own calls to TARGET with forwarding TYPE (0: none)
//   fwdof:PEER           prints PEER's forwarding as the presence store knows it
// Events: "logged-in", "created SID RESULT", "invite PEER SID TYPE", "accept-received PEER SID",
// "accepting PEER RESULT" (the accept has been handled), "reject-received PEER SID CAUSE",
// "join-result SID RESULT", "open-p2p PEER SID KEY", "open-multi SID KEY", "handshake TYPE SUBTYPE
// PEER SID KEY", "deleted SID RESULT", "role USER ROLE TYPE ANSWER", "counts REQUESTED JOINED
// DELETED", "benchmark SCORE SENDLEVEL" (a benchmark record reached the platform), "format WIDTH
// HEIGHT FPS CODEC CONNECTED" (the adapter's send format, codec in hex, after each media handshake
// and after release-sender), "status USER STATUS" (a user's presence status changed), "fwd USER
// TYPE TARGET", "idlist ID,ID,..." (the active conference's participants changed), "receiver PEER
// RESULT" (a "ReceiverConnected" notice of PEER's stream was handled: 2 a receive stream started,
// 3 gone, 4 changed), "receive-stream PEER
// SID GROUP PORT" (a receive stream for PEER's stream was made and started; GROUP and PORT are
// its multicast group, "-" and 0 outside type-6 rooms), "done" after
// the last step. A failed step prints "FAILED step" and ends the program with 3. After the script
// the program reads commands, one a line, until its standard input closes: any step above, and
//   net OLD/PREFIX NEW/PREFIX MODE  replaces the instance's address OLD with NEW through the
//                        bridge network's helper ($HX_INSTANCE_NETNS readdress, see
//                        testing/netns/instance_netns.sh), then reports network mode MODE as the
//                        platform would; prints "network MODE STOREMODE ADDRESS,..." once the
//                        client's interface list holds NEW (STOREMODE: the conference store's
//                        last mode), or "network-unseen ..." with the same values when the
//                        client's list did not take NEW in time
//   streams              waits (20 s at most) until the active conference's send stream and
//                        its first peer's receive stream are connected (in a group room, which
//                        has no first peer: every receive stream, one at least); prints "streams
//                        TYPE PROBED REACHED": the peer's direct-connect type, the peer's
//                        endpoints this client probes directly and those a probe reached (-1 0 0
//                        in a group room; fails when the streams never connect)
//   frames KIND COUNT BYTES  hands COUNT synthetic encoded frames of KIND (video at 30 a second,
//                        audio at 50) with BYTES of payload each into the active conference's send
//                        stream, once it is connected (BYTES as MIN-MAX: frame i of the run has
//                        SyntheticFrameSize(i, MIN, MAX)); each carries its sequence number
//                        (counted on across commands) and its send tick (see synthetic_media.h).
//                        Each kind runs on a thread of its own, so that the next command is
//                        read at once and video and audio go out together; "ran COMMAND"
//                        follows when the frames are handed in, after "frames-refused KIND N"
//                        when the stream refused N of them. Fails when the stream did not connect
//   received             prints one line per kind of what the receive streams delivered:
//                        "received KIND COUNT FIRST LAST MISSING DISORDER P50 P99" (sequence
//                        numbers; frames missing between FIRST and LAST; frames not above the one
//                        before; latency from the send tick to delivery in ms)
//   cpu                  prints "cpu USER SYSTEM": the CPU time this process used so far, in
//                        microseconds
//   queue-delay          prints "queue-delay MS": the buffer delay of the UDP receive queue of
//                        the active conference's first peer's receive stream (-1 when that
//                        stream has none: not on UDP, or not started)
//   play-delay           prints "play-delay MS": how long the video synchroniser holds the
//                        receive streams' latest video frames before their play time (the
//                        longest of them; -1 while no receive stream has video)
//   receivers SID        prints "receivers PEER:FILTER:STATE,..." for the receive streams of
//                        the conference SID (FILTER and the stream's state flags in hex: 12 is
//                        connected with its media started, 0 stopped)
//   camera               prints "camera WIDTH HEIGHT", the camera's mode now (fails without
//                        --camera)
//   camera-pause 1|0     pauses or resumes the active conference's camera, as the application's
//                        camera button does
//   bitrate-limit KBPS   sets the application's send bit-rate limit (0: none), which the send
//                        stream's rate control applies at its next step
// A command that succeeded prints "ran COMMAND"; one that failed prints "FAILED COMMAND", and the
// program reads on. The media streams are the real ones (with --failing-streams the call's send
// stream has no connection handler, so that it cannot be connected). The receive streams get
// recording decoders: the client registers an audio codec factory whose decoders record, and
// hands out a video decoder that records, so that delivered frames are counted, not decoded.
//
// --camera feeds the send stream from the camera stand-in (its moving pattern at 30 frames a
// second, in the mode the core asks the bridge for) through the bridge's capture slot and the
// real encoder, and prints "encoded COUNTER KEY TIME BYTES" per encoded frame; --decode hands
// every received video frame to the real decoder front-end and prints "picture WIDTH HEIGHT KEY
// TIME INDEX PSNR BYTES MS" per decoded picture (see camera_feed.h). Without --decode the receive
// streams record frames as described above.
//
// --no-direct forbids direct connections (the client's force-disable setting): the calls' streams
// then go through the server's relay.
//
// --udp-listener PORT stores the UDP listener setting ("UDPListenerPort") on, with PORT (0: any
// free port), before the client opens its listeners, so that calls can go directly over UDP.
//
// --bench-ms N runs the client object's benchmark at the start (the stored record, then a
// measurement of one encode on a clock that advances N ms per reading, without the pause).
// --video-rcv, --level and --screen set "VideoRcv", "Level" and "ScreenWidth"/"ScreenHeight" of
// the own capability record.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/tick_clock.h"
#include "core/conference/conf_manager.h"
#include "core/conference/model/conference.h"
#include "core/conference/model/peer.h"
#include "core/conference/store/conference_lock.h"
#include "core/contacts/presence/presence_manager.h"
#include "core/media/format/media_format_adapter.h"
#include "core/net/address/if_addr_container_ts.h"
#include "core/net/loop/zserver.h"
#include "core/net/socket/common_socket.h"
#include "core/security/root_certificate.h"
#include "core/streams/media_stream_net_handler.h"
#include "core/streams/receiver_base.h"
#include "core/streams/send_video_header.h"
#include "core/streams/sender_base.h"
#include "core/streams/udp_receiver_base.h"
#include "core/streams/udp_streams_config.h"
#include "core/transport/transport.h"
#include "testing/peer_client/camera_feed.h"
#include "testing/peer_client/play_delay_sync.h"
#include "testing/peer_client/synthetic_media.h"
#include "testing/test_console_client.h"
#include "testing/test_support.h"

namespace {

constexpr int kWaitMs = 20000;

struct Options {
  uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::string login;
  std::string password;
  std::string root;
  std::string dir;
  std::vector<std::string> script;
  bool shortTimers = false;
  int dcAcceptMs = 300;
  int dcCheckMs = 300;
  bool failingStreams = false;
  bool noDirect = false;
  int64_t benchMs = 0;
  int32_t videoRcv = -1;
  int32_t level = -1;
  int32_t screenWidth = -1;
  int32_t screenHeight = -1;
  int udpListenerPort = -1;
  bool camera = false;
  bool decode = false;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The event lines: printed and kept for the waiting steps.
class Events {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
      std::printf("EVENT %s\n", line.c_str());
      std::fflush(stdout);
    }
    m_changed.notify_all();
  }
  // Waits for a line after the ones already consumed that starts with `prefix`; consumes it and
  // those before it.
  bool WaitFor(const std::string& prefix, std::string* found) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      while (m_next < m_lines.size()) {
        const std::string& line = m_lines[m_next++];
        if (line.compare(0, prefix.size(), prefix) == 0) {
          if (found != nullptr) *found = line;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  size_t m_next = 0;
};

// Sends requests to "PRESENCE" that the presence manager has no operation for (a subscription is
// the address book's), from a service of its own.
class PresenceSender : public HX_AbstractManager {
 public:
  explicit PresenceSender(std::shared_ptr<HX_TransportSession> session)
      : HX_AbstractManager("PEER_PRESENCE_SENDER", std::move(session)) {}
  ~PresenceSender() override { UnregisterServiceHandler(); }
  bool ParseIncomimgMessage(HX_Container&) override { return false; }
  bool Send(const HX_Container& body) { return ComposeSend(body, "PRESENCE", nullptr, nullptr, 20000); }
};

class PeerClient : public hx::testing::TestConsoleClient {
 public:
  PeerClient(Events& events, bool failingStreams, std::string workingDir)
      : m_events(events), m_failingStreams(failingStreams), m_workingDir(std::move(workingDir)) {}
  // The benchmark hook prints through the events: no record may arrive once this object goes.
  ~PeerClient() override { StopSysBenchmark(); }

  const char* GetWorkingDir() override {
    return m_workingDir.empty() ? TestConsoleClient::GetWorkingDir() : m_workingDir.c_str();
  }

  void Wire() {
    HX_ConfManager* manager = confManager();
    manager->InviteNoticeSignal.Connect(this, &PeerClient::OnInviteNotice);
    manager->AcceptReceivedSignal.Connect(this, &PeerClient::OnAcceptReceived);
    manager->RejectReceivedSignal.Connect(this, &PeerClient::OnRejectReceived);
    manager->conferenceJoinResult.Connect(this, &PeerClient::OnJoinResult);
    manager->conferenceDeleted.Connect(this, &PeerClient::OnDeleted);
    manager->RoleEventOccuredSignal.Connect(this, &PeerClient::OnRole);
    manager->ReceiverConnectedSignal.Connect(this, &PeerClient::OnReceiverConnected);
    manager->ReceiverDisconnectedSignal.Connect(this, &PeerClient::OnReceiverDisconnected);
    manager->ReceiverChangedSignal.Connect(this, &PeerClient::OnReceiverChanged);
    HX_PresenceManager& presence = *presenceManager();
    presence.setPeerStatus.Connect(this, &PeerClient::OnPeerStatus);
    presence.conferenceIdListChanged.Connect(this, &PeerClient::OnIdList);
    m_sender = std::make_unique<PresenceSender>(std::shared_ptr<HX_TransportSession>(std::shared_ptr<void>(), this));
  }
  // Subscribes to `peer`'s presence, asking for a complete list.
  bool Subscribe(const std::string& peer) {
    HX_Container body;
    body.AddValue("Method", "Subscribe");
    body.AddValue("Cause", 1);
    body.AddValue("CallId", peer.c_str());
    return m_sender->Send(body);
  }
  void PrintForwarding(const std::string& peer) {
    hx::CallForwardingStatus status;
    presenceManager()->getCallFwdStatus(peer, status);
    m_events.Add("fwd " + peer + " " + std::to_string(status.type) + " " + status.fwdPeerId);
  }
  // The last invitation's inviter and SID.
  std::pair<std::string, std::string> LastInvite() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastInvite;
  }
  std::string LastCreated() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCreated;
  }

  bool AcceptPeer(const std::string& peer, int id) override {
    const bool result = HX_ConferenceHelper::AcceptPeer(peer, id);
    m_events.Add("accepting " + peer + " " + (result ? "true" : "false"));
    return result;
  }

  void OnReceiverConnected(const HX_PeerHolder& holder) {
    AddReceiver(holder, 2);
    const std::string group = holder.multicastAddress.empty() ? "-" : holder.multicastAddress;
    m_events.Add("receive-stream " + holder.peerId + " " + holder.SID + " " + group + " " +
                 std::to_string(holder.multicastPort));
  }
  void OnReceiverDisconnected(const HX_PeerHolder& holder) { AddReceiver(holder, 3); }
  void OnReceiverChanged(const HX_PeerHolder& holder) { AddReceiver(holder, 4); }
  void AddReceiver(const HX_PeerHolder& holder, int result) {
    m_events.Add("receiver " + holder.peerId + " " + std::to_string(result));
  }
  // "PEER:FILTER:STATE,..." of the receive streams of the conference `sid`.
  std::string Receivers(const std::string& sid) {
    ConferenceLock lock;
    if (!confManager()->getConferenceLock(lock, sid)) return "";
    std::map<std::string, unsigned> rates;
    lock->requestReceiversBitrate(rates);
    std::string out;
    for (const auto& [peer, rate] : rates) {
      const std::shared_ptr<HX_ReceiverBase> receiver = lock->Receiver(peer);
      if (!receiver) continue;
      char state[32];
      std::snprintf(state, sizeof state, "%x:%x", receiver->GetFltrEnabled(),
                    receiver->getStateFlags());
      out += (out.empty() ? "" : ",") + peer + ":" + state;
    }
    return out;
  }

  void OpenConferenceP2P(std::string peer, std::string sid, std::string key) override {
    m_events.Add("open-p2p " + peer + " " + sid + " " + key);
    if (m_failingStreams) UnconnectableSender(sid);
    HX_ConferenceHelper::OpenConferenceP2P(peer, sid, key);
  }
  void OpenConferenceMulti(std::string sid, std::string key) override {
    m_events.Add("open-multi " + sid + " " + key);
    if (m_failingStreams) UnconnectableSender(sid);
    HX_ConferenceHelper::OpenConferenceMulti(sid, key);
  }
  void MediaHandshakeReady(HX_Conference_Type type, HX_GroupConf_SubType subType, const char* peer,
                           const char* sid, const char* key) override {
    m_events.Add("handshake " + std::to_string(type) + " " + std::to_string(subType) + " " + peer +
                 " " + sid + " " + key);
    HXConsoleClient::MediaHandshakeReady(type, subType, peer, sid, key);
    AddFormat();
  }
  // The platform's hook for its codec factories: the receive streams' audio decoders record.
  void UpdateEnvironment() override {
    TestConsoleClient::UpdateEnvironment();
    RegisteredAudioCodecFactory(new hx::testing::RecordingAudioCodecFactory(m_received));
  }
  // The platform's hook for its conference manager, which runs just before the client opens its
  // listeners: the place to store the UDP listener setting the client reads then.
  void UpdateConferenceManager() override {
    TestConsoleClient::UpdateConferenceManager();
    if (m_udpListenerPort < 0) return;
    HX_UdpStreamsConfig config;
    config.setListenerPort(m_udpListenerPort);
    getFSM()->setUdpStreamsConfig(config);
  }
  // The port for the UDP listener (negative: the stored setting stays). Call before
  // CreateApplication.
  void SetUdpListenerPort(int port) { m_udpListenerPort = port; }
  void OnRequestVideoDecoder(const char* peer, const HX_ClientCaps& caps,
                             std::shared_ptr<HX_VideoDecoderBase>& decoder) override {
    if (!m_decode) {
      decoder = std::make_shared<hx::testing::RecordingVideoDecoder>(m_received);
      return;
    }
    HX_MeetingToolsFactory::OnRequestVideoDecoder(peer, caps, decoder);
    decoder = std::make_shared<hx::testing::PictureCheck>(
        decoder, [this](const std::string& line) { m_events.Add(line); });
  }
  // Call before CreateApplication.
  void UseCamera() {
    m_camera = std::make_unique<hx::testing::CameraFeed>(
        [this](const std::string& line) { m_events.Add(line); });
  }
  // "camera WIDTH HEIGHT"; empty without a camera.
  std::string CameraMode() const { return m_camera ? m_camera->ModeLine() : std::string(); }
  void OnRequestVideoEncoder(const HX_ClientCaps& caps,
                             std::shared_ptr<HX_VideoEncoderBase>& encoder) override {
    TestConsoleClient::OnRequestVideoEncoder(caps, encoder);
    if (m_camera && encoder) m_camera->WatchEncoder(*encoder);
  }
  void DecodePictures() { m_decode = true; }
  std::shared_ptr<HX_VideoCaptureSlotBase> _CreateCapture(const HX_ClientCaps& caps) override {
    return m_camera ? m_camera->CreateCapture() : TestConsoleClient::_CreateCapture(caps);
  }
  void OnSenderStart(const HX_ClientCaps& caps) override {
    TestConsoleClient::OnSenderStart(caps);
    if (m_camera) m_camera->OnConferenceStart();
  }
  const hx::testing::FrameRecord& Received() const { return *m_received; }
  // Every receive stream's video goes through this synchroniser, which knows the play delay.
  void OnRequestVideoSync(const char*, const HX_ClientCaps&,
                          std::shared_ptr<CVideoSinc>& sync) override {
    sync = m_videoSync;
  }
  int64_t PlayDelayMs() { return m_videoSync->PlayDelayMs(); }
  int QueueDelayMs() {
    const CallStreams streams = ActiveStreams();
    if (streams.receivers.empty() || streams.receivers.front() == nullptr) return -1;
    auto* udp = dynamic_cast<HX_ReceiverUDPBase*>(streams.receivers.front()->netHandler());
    return udp != nullptr ? udp->bufferDelayMs() : -1;
  }

  // Whether a conference is active; its send stream, its first peer's receive stream (null where
  // missing; a group room has no first peer: its receive streams instead), that peer's
  // direct-connect type (-1 without a peer), and of the peer's endpoints that this client probes
  // directly, how many there are and how many a probe reached.
  struct CallStreams {
    bool active = false;
    std::shared_ptr<HX_SenderBase> sender;
    std::vector<std::shared_ptr<HX_ReceiverBase>> receivers;
    HX_DirectConnect_Type dcType = -1;
    int probed = 0;
    int reached = 0;
  };
  CallStreams ActiveStreams() {
    CallStreams streams;
    ConferenceLock lock;
    if (!confManager()->confStorage()->activeConferenceWLock(lock)) return streams;
    streams.active = true;
    streams.sender = lock->Sender();
    ::conference::Peer* peer = lock->firstPeer();
    if (peer == nullptr) {
      std::map<std::string, unsigned> rates;
      lock->requestReceiversBitrate(rates);
      for (const auto& [id, rate] : rates) {
        if (std::shared_ptr<HX_ReceiverBase> receiver = lock->Receiver(id)) {
          streams.receivers.push_back(std::move(receiver));
        }
      }
    } else {
      streams.receivers.emplace_back();
      lock->getReceiver(peer->getId(), streams.receivers.back());
      streams.dcType = peer->getDCType();
      peer->getEndpointsList().forEachEp([&](const ::conference::PeerEndpoint& endpoint) {
        if (endpoint.kind == ::conference::kEpClientConnect) {
          ++streams.probed;
          if (endpoint.state == ::conference::kEpStateWorked) ++streams.reached;
        }
        return true;
      });
    }
    return streams;
  }

  void OnSysBenchmarkComplete(HX_SysPerformanceState& state) override {
    TestConsoleClient::OnSysBenchmarkComplete(state);
    m_events.Add("benchmark " + std::to_string(state.score) + " " +
                 std::to_string(state.sendLevel));
  }
  // What the send stream does when it stops.
  bool ReleaseSender() {
    mediaFormatManager()->Reset();
    AddFormat();
    return true;
  }
  void onConfCountChange(uint32_t requested, uint32_t joined, uint32_t deleted) override {
    m_events.Add("counts " + std::to_string(requested) + " " + std::to_string(joined) + " " +
                 std::to_string(deleted));
    HXConsoleClient::onConfCountChange(requested, joined, deleted);
  }

 protected:
  void OnPlatformConferenceCreated(const char* sid, HX_ConferenceCreated_Result result) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (result == 1 && sid != nullptr) m_lastCreated = sid;
    }
    m_events.Add("created " + std::string(sid != nullptr ? sid : "") + " " +
                 std::to_string(result));
    TestConsoleClient::OnPlatformConferenceCreated(sid, result);
  }

 private:
  void AddFormat() {
    const std::shared_ptr<HX_MediaFormatManagerAdapter> adapter = mediaFormatManager();
    const HX_MediaFormat format = adapter->GetMediaFormat();
    char codec[16];
    std::snprintf(codec, sizeof(codec), "%08x", format.videoCodec);
    m_events.Add("format " + std::to_string(format.width) + " " + std::to_string(format.height) +
                 " " + std::to_string(format.frameRate) + " " + codec + " " +
                 (adapter->IsConnected() ? "1" : "0"));
  }
  // The conference's send stream, made before the media opens, without its connection handler
  // and manager: its start fails as a stream that cannot be connected does.
  void UnconnectableSender(const std::string& sid) {
    ConferenceLock lock;
    if (!confManager()->getConferenceLock(lock, sid)) return;
    const ::conference::Peer* peer = lock->firstPeer();
    const std::string receiver = peer != nullptr ? peer->getId() : lock->owner();
    const auto sender = lock->createSender(confManager()->getMyLogin(), receiver, nullptr, nullptr);
    if (!sender) return;
    sender->setConnectionManager(nullptr);
    // The stream releases the handler it had.
    sender->setConnectionHandler(nullptr);
  }
  void OnInviteNotice(const char* peer, const char*, const char* sid, const char*,
                      HX_Conference_Type type, bool) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lastInvite = {peer, sid};
    }
    m_events.Add("invite " + std::string(peer) + " " + sid + " " + std::to_string(type));
  }
  void OnAcceptReceived(const char* peer, const char*, const char* sid, const char*) {
    m_events.Add("accept-received " + std::string(peer) + " " + sid);
  }
  void OnRejectReceived(const char* peer, const char*, const char* sid, HX_Reject_Cause cause) {
    m_events.Add("reject-received " + std::string(peer != nullptr ? peer : "") + " " +
                 (sid != nullptr ? sid : "") + " " + std::to_string(cause));
  }
  void OnJoinResult(const char* sid, const char*, const char*, int result) {
    m_events.Add("join-result " + std::string(sid != nullptr ? sid : "") + " " +
                 std::to_string(result));
  }
  void OnDeleted(const char* sid, HX_ConferenceDeleted_Result result) {
    m_events.Add("deleted " + std::string(sid != nullptr ? sid : "") + " " +
                 std::to_string(result));
  }
  void OnRole(const char* user, HX_Participant_Role role, HX_RoleEvent_Type type,
              HX_RoleInqury_Answer answer, const conference::RoleInfoHolder&) {
    m_events.Add("role " + std::string(user) + " " + std::to_string(role) + " " +
                 std::to_string(type) + " " + std::to_string(answer));
  }

  void OnPeerStatus(const char*, const char* user, const char*, HX_UserPresence_Status status, int) {
    m_events.Add("status " + std::string(user != nullptr ? user : "") + " " + std::to_string(status));
  }
  void OnIdList(const HX_PresenceManager::PeerIdSet& ids) {
    std::string line = "idlist ";
    for (const conference::PeerId& id : ids) line += (line.size() > 7 ? "," : "") + id.id;
    m_events.Add(line);
  }

  Events& m_events;
  const bool m_failingStreams;
  const std::string m_workingDir;  // with its trailing '/'; empty: the temporary folder
  int m_udpListenerPort = -1;
  std::unique_ptr<PresenceSender> m_sender;
  std::mutex m_mutex;
  std::pair<std::string, std::string> m_lastInvite;
  std::string m_lastCreated;
  const std::shared_ptr<hx::testing::FrameRecord> m_received =
      std::make_shared<hx::testing::FrameRecord>();
  const std::shared_ptr<hx::testing::PlayDelaySync> m_videoSync =
      std::make_shared<hx::testing::PlayDelaySync>();
  std::unique_ptr<hx::testing::CameraFeed> m_camera;
  bool m_decode = false;
};

bool Connected(const std::shared_ptr<HX_MediaStreamBase>& stream) {
  return stream && (stream->getStateFlags() & HX_MediaStreamBase::kConnected) != 0;
}

// Hands synthetic frames into the active conference's send stream at their kind's rate, each kind
// on a thread of its own, so that video and audio interleave as a call's media do; the sequence
// numbers go on across commands, so that the far side can tell a lost frame from a late one.
//
// Thread safety: Start and the destructor run on the main thread; a kind's counters belong to its
// one feeding thread (a new run of a kind waits for the one before).
class FrameFeeder {
 public:
  ~FrameFeeder() {
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // Starts feeding; "ran COMMAND" follows once the frames are handed in, "FAILED COMMAND" when
  // there is no active conference or its send stream did not connect in time.
  void Start(PeerClient& client, Events& events, const std::string& command,
             hx::testing::MediaKind kind, uint32_t count, size_t minBytes, size_t maxBytes) {
    std::thread& thread = m_threads[static_cast<size_t>(kind)];
    if (thread.joinable()) thread.join();
    thread = std::thread([this, &client, &events, command, kind, count, minBytes, maxBytes] {
      if (Feed(client, events, kind, count, minBytes, maxBytes)) {
        events.Add("ran " + command);
      } else {
        std::printf("FAILED %s\n", command.c_str());
        std::fflush(stdout);
      }
    });
  }

 private:
  bool Feed(PeerClient& client, Events& events, hx::testing::MediaKind kind, uint32_t count,
            size_t minBytes, size_t maxBytes) {
    std::shared_ptr<HX_SenderBase> sender;
    hx::testing::WaitFor(
        [&] {
          const PeerClient::CallStreams streams = client.ActiveStreams();
          sender = streams.sender;
          return !streams.active || Connected(sender);
        },
        kWaitMs);
    if (!Connected(sender)) return false;
    const bool video = kind == hx::testing::MediaKind::kVideo;
    const auto period = std::chrono::microseconds(video ? 1000000 / 30 : 1000000 / 50);
    const auto start = std::chrono::steady_clock::now();
    uint32_t refused = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // Paced from the start, so that a late wake-up does not slow the whole run down.
      std::this_thread::sleep_until(start + i * period);
      // Sized by the frame's place in this run, so that a baseline can repeat the run's bytes.
      const size_t bytes = hx::testing::SyntheticFrameSize(i, minBytes, maxBytes);
      if (!(video ? SendVideo(*sender, bytes) : SendAudio(*sender, bytes))) ++refused;
    }
    if (refused != 0) {
      events.Add(std::string("frames-refused ") + (video ? "video " : "audio ") +
                 std::to_string(refused));
    }
    return true;
  }

  static constexpr uint32_t kKeyFrameEvery = 30;

  bool SendVideo(HX_SenderBase& sender, size_t bytes) {
    const uint32_t sequence = m_videoSequence++;
    // A key frame now and then lets a receive side that lost one go on.
    const bool key = sequence % kKeyFrameEvery == 0;
    const uint32_t tick = static_cast<uint32_t>(hx::GetTickCount());
    const std::vector<uint8_t> frame = hx::testing::SyntheticVideoFrame(sequence, key, tick, bytes);
    HX_SendNhpVideoHeader header;
    header.frameCounter = frame[0];
    header.frameType = frame[1];
    header.timestamp = tick;
    header.frameInterval =
        m_lastVideoTick == 0 ? 0 : std::min<uint32_t>(tick - m_lastVideoTick, 1000);
    m_lastVideoTick = tick;
    return sender.SendVideoStream(frame.data(), frame.size(), &header);
  }
  bool SendAudio(HX_SenderBase& sender, size_t bytes) {
    const std::vector<uint8_t> frame = hx::testing::SyntheticAudioFrame(m_audioSequence++, bytes);
    return sender.SendAudioStream(frame.data(), frame.size());
  }

  std::thread m_threads[2];
  uint32_t m_videoSequence = 0;
  uint32_t m_audioSequence = 0;
  uint32_t m_lastVideoTick = 0;
};

// Starts a "frames KIND COUNT BYTES" command (BYTES: a size or MIN-MAX); false when it is not one
// or is malformed.
bool StartFrames(const std::string& line, PeerClient& client, FrameFeeder& feeder,
                 Events& events) {
  const std::vector<std::string> words = Split(line, ' ');
  if (words.size() != 4 || words[0] != "frames" || (words[1] != "video" && words[1] != "audio")) {
    return false;
  }
  const long count = std::atol(words[2].c_str());
  const std::vector<std::string> range = Split(words[3], '-');
  if (range.empty() || range.size() > 2) return false;
  const long minBytes = std::atol(range[0].c_str());
  const long maxBytes = range.size() == 2 ? std::atol(range[1].c_str()) : minBytes;
  if (count < 0 || minBytes < 0 || maxBytes < minBytes || maxBytes > (1 << 20)) return false;
  using hx::testing::MediaKind;
  feeder.Start(client, events, line, words[1] == "video" ? MediaKind::kVideo : MediaKind::kAudio,
               static_cast<uint32_t>(count), static_cast<size_t>(minBytes),
               static_cast<size_t>(maxBytes));
  return true;
}

bool ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--short-timers") {
      options.shortTimers = true;
      continue;
    }
    if (name == "--failing-streams") {
      options.failingStreams = true;
      continue;
    }
    if (name == "--no-direct") {
      options.noDirect = true;
      continue;
    }
    if (name == "--camera") {
      options.camera = true;
      continue;
    }
    if (name == "--decode") {
      options.decode = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (name == "--host") {
      options.host = value;
    } else if (name == "--login") {
      options.login = value;
    } else if (name == "--password") {
      options.password = value;
    } else if (name == "--root") {
      options.root = value;
    } else if (name == "--dir") {
      options.dir = value;
    } else if (name == "--dc-accept-ms") {
      options.dcAcceptMs = std::atoi(value.c_str());
    } else if (name == "--dc-check-ms") {
      options.dcCheckMs = std::atoi(value.c_str());
    } else if (name == "--script") {
      options.script = Split(value, ',');
    } else if (name == "--bench-ms") {
      options.benchMs = std::atoll(value.c_str());
    } else if (name == "--video-rcv") {
      options.videoRcv = std::atoi(value.c_str());
    } else if (name == "--udp-listener") {
      options.udpListenerPort = std::atoi(value.c_str());
    } else if (name == "--level") {
      options.level = std::atoi(value.c_str());
    } else if (name == "--screen") {
      if (std::sscanf(value.c_str(), "%dx%d", &options.screenWidth, &options.screenHeight) != 2) {
        return false;
      }
    } else {
      return false;
    }
  }
  return options.port != 0 && !options.login.empty() && !options.root.empty();
}

// Runs one step; false when it failed.
bool RunStep(const std::string& step, PeerClient& client, Events& events) {
  const std::vector<std::string> parts = Split(step, ':');
  const std::string& verb = parts.empty() ? step : parts[0];
  if (verb == "call" && parts.size() == 2) return client.CallPeer(parts[1]);
  if (verb == "room" && parts.size() == 4) {
    const std::set<std::string> peers = {parts[3]};
    const char* name = parts[2].c_str();
    switch (std::atoi(parts[1].c_str())) {
      case 1:
        return client.CreateConferenceRoom<1>(name, "", true, peers, false);
      case 2:
        return client.CreateConferenceRoom<2>(name, "", true, peers, false);
      case 3:
        return client.CreateConferenceRoom<3>(name, "", true, peers, false);
      default:
        return false;
    }
  }
  if (verb == "wait" && parts.size() >= 2) {
    return events.WaitFor(step.substr(5), nullptr);
  }
  if (verb == "join") return client.Join(client.LastCreated().c_str());
  if (verb == "leave") return client.LeaveFromPodium();
  if (verb == "remark") return client.SayRemark(true);
  if (verb == "accept") {
    const auto [peer, sid] = client.LastInvite();
    return client.Accept(peer.c_str(), sid.c_str());
  }
  if (verb == "reject" && parts.size() == 2) {
    return client.Reject(client.LastInvite().first.c_str(), std::atoi(parts[1].c_str()));
  }
  if (verb == "connect-info" && parts.size() == 2) {
    std::string sid = client.LastInvite().second;
    if (sid.empty()) sid = client.LastCreated();
    return client.confManager()->SendConnectionInfo(parts[1].c_str(), sid.c_str());
  }
  if (verb == "acceptrole") return client.AcceptRole(nullptr, 0);
  if (verb == "podium" && parts.size() == 2) {
    const std::vector<uint8_t> preview(static_cast<size_t>(std::atoi(parts[1].c_str())), 0x5A);
    return client.GotoPodium(160, 120, preview.data(), preview.size());
  }
  if (verb == "hangup") return client.Hangup(false);
  if (verb == "release-sender") return client.ReleaseSender();
  if (verb == "subscribe" && parts.size() == 2) return client.Subscribe(parts[1]);
  if (verb == "forward" && parts.size() == 3) {
    hx::CallForwardingStatus status;
    status.setForwarding(parts[1], static_cast<hx::CallForwardingType>(std::atoi(parts[2].c_str())));
    return client.presenceManager()->setCallForwarding(status);
  }
  if (verb == "fwdof" && parts.size() == 2) {
    client.PrintForwarding(parts[1]);
    return true;
  }
  return false;
}

// The client's interface addresses, joined by ','.
std::string InterfaceAddresses() {
  std::string joined;
  HXIfIpAddrContainerTS* interfaces = HXZServer::getIfAddrList();
  if (interfaces == nullptr) return joined;
  for (const HXIpIfListItem& item : interfaces->getAddrList()) {
    joined += (joined.empty() ? "" : ",") + item.str();
  }
  return joined;
}

// The address of "ADDRESS/PREFIX".
std::string AddressOf(const std::string& withPrefix) {
  return withPrefix.substr(0, withPrefix.find('/'));
}

// Replaces the instance's address and tells the client, as the platform does when its network
// changes; false when the helper failed or the client never saw the new address.
bool ChangeNetwork(const std::vector<std::string>& words, PeerClient& client, Events& events) {
  const char* helper = std::getenv("HX_INSTANCE_NETNS");
  if (helper == nullptr || words.size() != 4) return false;
  const std::string command =
      std::string(helper) + " readdress '" + words[1] + "' '" + words[2] + "'";
  if (std::system(command.c_str()) != 0) return false;
  const int32_t mode = std::atoi(words[3].c_str());
  client.SetNetworkType(mode, false);
  const std::string fresh = AddressOf(words[2]);
  std::string addresses;
  const bool seen = hx::testing::WaitFor(
      [&] {
        addresses = InterfaceAddresses();
        return ("," + addresses + ",").find("," + fresh + ",") != std::string::npos;
      },
      kWaitMs);
  events.Add(std::string(seen ? "network " : "network-unseen ") + std::to_string(mode) + " " +
             std::to_string(client.confManager()->confStorage()->lastNetworkType()) + " " +
             addresses);
  return seen;
}

// Runs one command read after the script; false when it failed.
bool RunCommand(const std::string& line, PeerClient& client, Events& events) {
  using hx::testing::MediaKind;
  const std::vector<std::string> words = Split(line, ' ');
  if (words.empty()) return false;
  if (words[0] == "net") return ChangeNetwork(words, client, events);
  if (words[0] == "streams") {
    PeerClient::CallStreams streams;
    const bool connected = hx::testing::WaitFor(
        [&] {
          streams = client.ActiveStreams();
          return Connected(streams.sender) && !streams.receivers.empty() &&
                 std::all_of(streams.receivers.begin(), streams.receivers.end(), Connected);
        },
        kWaitMs);
    if (connected) {
      events.Add("streams " + std::to_string(streams.dcType) + " " +
                 std::to_string(streams.probed) + " " + std::to_string(streams.reached));
    }
    return connected;
  }
  if (words[0] == "received") {
    for (const MediaKind kind : {MediaKind::kVideo, MediaKind::kAudio}) {
      events.Add("received " + client.Received().Line(kind));
    }
    return true;
  }
  if (words[0] == "cpu") {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
      return std::to_string(int64_t{t.tv_sec} * 1000000 + t.tv_usec);
    };
    events.Add("cpu " + micros(usage.ru_utime) + " " + micros(usage.ru_stime));
    return true;
  }
  if (words[0] == "queue-delay") {
    events.Add("queue-delay " + std::to_string(client.QueueDelayMs()));
    return true;
  }
  if (words[0] == "play-delay") {
    events.Add("play-delay " + std::to_string(client.PlayDelayMs()));
    return true;
  }
  if (words[0] == "camera" && words.size() == 1) {
    const std::string mode = client.CameraMode();
    if (mode.empty()) return false;
    events.Add(mode);
    return true;
  }
  if (words[0] == "camera-pause" && words.size() == 2) {
    client.SetCameraPause(words[1] == "1");
    return true;
  }
  if (words[0] == "bitrate-limit" && words.size() == 2) {
    client.mediaFormatManager()->SetBitrateExtLimit(
        static_cast<uint32_t>(std::max(0L, std::atol(words[1].c_str()))));
    return true;
  }
  if (words[0] == "receivers" && words.size() == 2) {
    events.Add("receivers " + client.Receivers(words[1]));
    return true;
  }
  return RunStep(line, client, events);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: hx_peer_client --port N --login USER --password PW --root CA.pem "
                 "[--script STEP,...] [--short-timers]\n");
    return 2;
  }
  HXZCommonSocket::SetDenyTLS(true);
  hx::SetBuiltInRootCertificate(ReadFile(options.root));
  Events events;
  int status = 0;
  {
    std::string workingDir;
    if (!options.dir.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(options.dir, ignored);
      workingDir = options.dir + "/";
    }
    PeerClient client(events, options.failingStreams, workingDir);
    HXCapabilites& caps = client.capabilityDefaults();
    if (options.videoRcv >= 0) caps.videoRcv = options.videoRcv;
    if (options.level >= 0) caps.level = options.level;
    if (options.screenWidth >= 0) caps.screenWidthLimit = options.screenWidth;
    if (options.screenHeight >= 0) caps.screenHeightLimit = options.screenHeight;
    client.SetUdpListenerPort(options.udpListenerPort);
    if (options.camera) client.UseCamera();
    if (options.decode) client.DecodePictures();
    if (options.benchMs > 0) {
      auto clock = std::make_shared<std::atomic<int64_t>>(0);
      client.SetBenchmarkSeams([clock, step = options.benchMs] { return clock->fetch_add(step); },
                               [] { return 0u; }, 1);
    }
    client.CreateApplication();
    client.Wire();
    if (options.noDirect) client.getFSM()->SetForceDisableDirectConnection(true);
    if (options.benchMs > 0) client.GetSysBechmarkResult();
    if (options.shortTimers) {
      HX_ConferenceHelper::Delays delays;
      delays.dcCheck = static_cast<uint32_t>(options.dcCheckMs);
      delays.dcAccept = static_cast<uint32_t>(options.dcAcceptMs);
      delays.guiAccept = 1500;
      client.setDelaysForTest(delays);
    }
    using S = HX_TransportSession::State;
    const bool loggedIn =
        client.Start(0x8004, false) && client.ConnectServer(options.host.c_str(), options.port) &&
        hx::testing::WaitFor([&] { return client.getStateTrs() == S::eConnected; }, kWaitMs) &&
        client.Login(options.login.c_str(), options.password.c_str(), true, true) &&
        hx::testing::WaitFor([&] { return client.getStateTrs() == S::eLoggedIn; }, kWaitMs);
    if (!loggedIn) {
      std::printf("FAILED login\n");
      status = 3;
    } else {
      events.Add("logged-in");
      for (const std::string& step : options.script) {
        if (!RunStep(step, client, events)) {
          std::printf("FAILED %s\n", step.c_str());
          status = 3;
          break;
        }
      }
      events.Add("done");
      // Runs on until the test closes the pipe.
      std::string line;
      FrameFeeder feeder;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // Frames are handed in on the feeder's threads, which answer for them.
        if (line.compare(0, 7, "frames ") == 0 && StartFrames(line, client, feeder, events)) {
          continue;
        }
        if (RunCommand(line, client, events)) {
          events.Add("ran " + line);
        } else {
          std::printf("FAILED %s\n", line.c_str());
          std::fflush(stdout);
        }
      }
    }
    std::fflush(stdout);
    if (client.getStateTrs() != HX_TransportSession::State::eNoConnection)
      client.DisconnectServer();
    if (auto connection = client.connection()) connection->DisconnectServer();
    client.Shutdown(true);
  }
  // The loop's jobs still scheduled go with it.
  delete HXZServer::installNetworkManager();
  return status;
}
