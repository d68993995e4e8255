#pragma once
// UdpTrialDirectStreamList: a private call's direct UDP trials. For every UDP direct endpoint of
// a peer it starts an attempt: a UdpDirectHandler registered in the UDP listener's cross
// connector on a chosen listener socket and bound to the peer's address, and a
// UdpDirectHandshakeHelper that runs the hello handshake through it. A hello that reaches this
// client before it knows the peer's address (handed on by the UDP streams supervisor) creates the
// peer endpoint and its attempt on the spot. Finished handshakes are reported on the peer
// endpoint and to the conference (directConnectUdpDone); the regular list takes the finished
// attempts over for the media (getAttempts).
//
// An attempt runs through the handshake helper's states: 0 created, 1 registered, 2 tied to its
// socket, 3 handshake running, 4 done; 6 (moved to another socket) goes back to 1 when the old
// socket lets go. A failed handshake (5), a refused registration or association, a lost socket or
// a refused hello drops the attempt and releases its handler; an attempt that had not finished
// marks its endpoint failed on the way, so that the peer's tests can be seen to end.
//
// Threads and locks: the connector's notifications and the handlers' events arrive on the network
// loop's thread. The attempts map and the trial id sequence are read and changed only under the
// conference storage lock: callbacks take it themselves, the public operations run with the
// caller's conference lock (which is that lock) held.
//
// Lifetime: held by shared pointer (handlers hold it by weak pointer). The destructor releases
// every handler it still holds, so that no handler keeps a peer's address bound to a list that is
// gone (later hellos from that peer would be swallowed, and new trials to it could not bind).

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/conference/conference_type.h"
#include "core/streams/bind_info_list.h"
#include "core/streams/udp_direct_handshake.h"
#include "core/streams/udp_direct_hello.h"
#include "core/streams/udp_direct_list_base.h"
#include "core/streams/udp_direct_trial_connection.h"
#include "core/streams/udp_handlers.h"

class ConferenceLock;
class HX_ConfStorage;
class HX_Conference;
class HXLock;

namespace conference {
class Peer;
struct PeerEndpoint;
}  // namespace conference

namespace hx::streams {

class UdpTrialDirectStreamList : public UdpHandlersListBase,
                                 public HandlerUDPDataCallbacks,
                                 public std::enable_shared_from_this<UdpTrialDirectStreamList> {
 public:
  using State = UdpDirectHandshakeHelper::State;
  using MsgDescriptor = UDPListenerSocketDescriptor::MsgDescriptor;
  // Takes one finished attempt: its connection and its handler (moved out when taken). False
  // refuses it, and the list releases the handler.
  using TakeAttempt = std::function<bool(const udp::TrialDirectConnection& connection,
                                         std::shared_ptr<UdpDirectHandler>& handler)>;

  // What a caller may see of one attempt.
  struct AttemptView {
    uint32_t trialId = 0;
    uint32_t handlerId = 0;  // the connector's id; 0 until registered
    State state = State::kCreated;
    int32_t controlNumber = 0;
    udp::TrialDirectConnection connection;
  };

  // `supervisor` must outlive the list.
  explicit UdpTrialDirectStreamList(HX_UdpStreamsSupervisor* supervisor);
  static std::shared_ptr<UdpTrialDirectStreamList> create(HX_UdpStreamsSupervisor* supervisor);
  ~UdpTrialDirectStreamList() override;

  // The operations below run with the caller's conference lock held. They are virtual so that
  // the conference's tests can stand a recording list in their place.

  // Starts trials to every untested UDP direct endpoint of the peer; only while the conference
  // is being set up (state 1). True when at least one registration was requested.
  virtual bool addConfPeerInfo(ConferenceLock& lock, const std::string& peerName);
  // A hello for this conference that no handler's binding matched. Releases the caller's lock
  // before it asks the connector to register a new attempt's handler.
  virtual void onHelloFromUnknownSource(ConferenceLock& lock, const udp::HelloRequestData& hello,
                                        UDPListenerSocketDescriptor* descriptor,
                                        const MsgDescriptor& message);
  // Hands the peer's finished attempts to `take` and drops all of the peer's attempts. The lock
  // is taken when the caller does not hold it, and then left released.
  virtual void getAttempts(ConferenceLock& lock, const std::string& peerName,
                           const TakeAttempt& take);
  // Ends a trial: true when it had finished (state 4), which then stays. A running trial that
  // heard both the peer's hello and the OK to its own has proven its path: it finishes here and
  // is reported reached. Any other trial is dropped.
  virtual bool stopDCHandler(ConferenceLock& lock, uint32_t trialId);
  // Drops a trial whatever its state.
  virtual void removeDCHandler(ConferenceLock& lock, uint32_t trialId);

  // Every attempt, ordered by trial id; takes the storage lock.
  std::vector<AttemptView> attempts() const;

  // Registration results.
  void registeredByCcnNotify(const std::shared_ptr<HandlerUDP>& handler, bool ok) override;
  void connectedToSocketNotify(HandlerUDP* handler) override;
  void assocFromAddrNotify(HandlerUDP* handler, bool ok) override;
  void disconnectedFromSocketNotify(HandlerUDP* handler, uint32_t socketId) override;
  void removedFromCcnNotify(HandlerUDP* handler) override;
  // Handler events.
  void onRecvMsgImp(HandlerUDP* handler, UDPListenerSocketDescriptor* descriptor,
                    const HandlerUDP::MsgDescriptor& message) override;
  void onReadySendImp(HandlerUDP* handler, UDPListenerSocketDescriptor* descriptor) override;
  void onTimerImp(HandlerUDP* handler, uint32_t type) override;

 private:
  struct TrialAttempt {
    UdpDirectHandshakeHelper helper;
    uint32_t trialId = 0;
    uint32_t handlerId = 0;
    std::shared_ptr<UdpDirectHandler> handler;
  };
  using AttemptMap = std::unordered_map<uint32_t, TrialAttempt>;
  // What one data event does to the attempt's handshake.
  using DataAction = std::function<void(TrialAttempt& attempt)>;
  // Passes one data event on to a handler's other owner.
  using Forward = std::function<void(HandlerUDPDataCallbacks& owner)>;
  // The conference, peer and endpoint an attempt tests; any may be null.
  struct Target {
    HX_Conference* conference = nullptr;
    ::conference::Peer* peer = nullptr;
    ::conference::PeerEndpoint* endpoint = nullptr;
  };

  HX_ConfStorage* storage() const;
  HXLock& storageLock() const;
  UDPCrossConnector* connector() const;
  static bool updateConfInfo(std::shared_ptr<udp::ConferenceInfo>& info,
                             const HX_Conference& conference, const std::string& ownName);
  // The handlers of the new attempts.
  std::vector<std::shared_ptr<UdpDirectHandler>> createHandlersList(HX_Conference& conference,
                                                                    ::conference::Peer& peer);
  void getDefaultBindings(HX_Conference& conference, const HXIpIfAddrSet& interfaces,
                          const BindInfoList& bindings, BindInfoListEntry* ipv4,
                          BindInfoListEntry* ipv6) const;
  static bool initConnectionInfo(udp::TrialDirectConnection& connection, int32_t endpointId,
                                 const HXSockAddr& remote, const HXIpIfAddrSet& interfaces,
                                 const BindInfoList& bindings, const BindInfoListEntry& ipv4,
                                 const BindInfoListEntry& ipv6);
  TrialAttempt& addTrialAttempt(::conference::Peer& peer, std::shared_ptr<udp::ConferenceInfo> info,
                                udp::TrialDirectConnection&& connection);
  uint32_t getNewTrialId();
  // Under the storage lock.
  AttemptMap::iterator findNL(const HandlerUDP& handler);
  Target findTargetNL(const TrialAttempt& attempt) const;
  // Releases the attempt's handler and erases it.
  void dropNL(AttemptMap::iterator it);
  // For a notification that found no attempt: releases the handler, unless another list (the
  // regular one) has taken it over meanwhile, and it is that list's.
  void releaseUnlessHandedOver(HandlerUDP& handler);
  // Drops an attempt that ends without a result: its endpoint, when it still names the trial,
  // is marked failed and the conference told, so that the end of the peer's tests is seen. `lock`
  // holds the storage lock.
  void failNL(ConferenceLock& lock, AttemptMap::iterator it);
  // failNL for the attempt `trialId` when it still has `handler`; takes the storage lock.
  void failAttempt(uint32_t trialId, const std::shared_ptr<UdpDirectHandler>& handler);
  // Reports the end of a trial on its endpoint and to the conference, when the endpoint still
  // names the trial.
  void directConnectDone(ConferenceLock& lock, const Target& target, const TrialAttempt& attempt,
                         bool success);
  void runDataEvent(HandlerUDP* handler, const DataAction& action, const Forward& forward);
  // Registers the handler bound to `address` on `socketId`; fails the attempt when refused.
  void registerAttempt(uint32_t trialId, const std::shared_ptr<UdpDirectHandler>& handler,
                       uint32_t socketId, const HXSockAddr& address);

  std::shared_ptr<udp::ConferenceInfo> m_confInfo;
  AttemptMap m_attempts;
  std::mt19937 m_random;
  uint32_t m_trialIdSeq = 0;
};

}  // namespace hx::streams
