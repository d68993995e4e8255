// The conference store's handling of server notices: join completion (with the
// waiting parameters of a type-6 join), peers with a new id, device status and
// listener filters. The receive-stream notices are in conf_storage_streams.cpp.
#include "core/base/ios_log.h"
#include "core/conference/store/conf_storage.h"
#include "core/net/address/sock_addr.h"

WaitConfParamSenderConnected::WaitConfParamSenderConnected(uint64_t k, const HXSockAddr& a)
    : WaitConferenceParamBase(0), key(k), address(std::make_shared<HXSockAddr>(a)) {}

// Type-6 calls need two notices in either order. When the sender notice (kind 0) is already
// waiting, the join is applied now. Otherwise the join key is parked for onSenderConnected to pick
// up, and the call stays in its current state.
bool HX_ConfStorage::onConferenceJoinReceived(ConferenceLock& lock, const char* key) {
  HX_Conference* conference = lock.conference();
  if (conference == nullptr) return true;
  // A null key becomes the empty string, so the emitted join result never carries a null key.
  const std::string joinKey = key != nullptr ? key : "";
  if (conference->getType() != 6) return applyJoin(lock, joinKey);
  // Multicast media needs both the "Join" reply and the server's
  // "SenderConnected" notice; they come in either order.
  const auto waiting = getWaitConfParam(conference->getSID(), 0);
  if (waiting) {
    const auto* sender = static_cast<const WaitConfParamSenderConnected*>(waiting.get());
    // The sender is entered under the conference owner's name, with the key narrowed to 32 bits.
    conference->addMediaEPMulticast(conference->owner(), static_cast<uint32_t>(sender->key),
                                    *sender->address, 1);
    return applyJoin(lock, joinKey);
  }
  addWaitConfParam(conference->getSID(), std::make_shared<WaitConfParamJoinIntercom>(joinKey));
  return true;
}

// Always returns true. The sid and name are copied before the lock is released, so the emit reads
// no conference state unlocked.
bool HX_ConfStorage::applyJoin(ConferenceLock& lock, const std::string& key) {
  HX_Conference* conference = lock.conference();
  if (conference == nullptr) return true;
  conference->setState(lock, conference::kStateJoined);
  // Setting the state can leave the lock without a conference; then nothing is emitted.
  if (lock.conference() == nullptr) return true;
  const std::string sid = lock->getSID();
  const std::string name = lock->getName();
  // The result is emitted with the lock released, and the lock is retaken only if it was held
  // before.
  const bool held = lock.TempUnlock();
  conferenceJoinResult.Emit(sid.c_str(), name.c_str(), key.c_str(), 0);
  if (held) lock.ReLock();
  return true;
}

// The join is applied only for a type-6 call with a parked join key. In every other case,
// including an unknown SID, the sender's key and address are stored as kind 0 for
// onConferenceJoinReceived.
void HX_ConfStorage::onSenderConnected(const std::string& user, const std::string& SID,
                                       unsigned long key, HXSockAddr& address) {
  ConferenceLock lock;
  if (getConferenceLock(lock, SID) && lock->getType() == 6) {
    const auto waiting = getWaitConfParam(SID, 1);
    if (waiting) {
      const std::string joinKey = static_cast<const WaitConfParamJoinIntercom*>(waiting.get())->key;
      lock->addMediaEPMulticast(user, static_cast<uint32_t>(key), address, 1);
      applyJoin(lock, joinKey);
      return;
    }
  }
  lock.Unlock();
  addWaitConfParam(SID, std::make_shared<WaitConfParamSenderConnected>(key, address));
}

// Null or identical ids do nothing. Otherwise the peer is renamed in every verified type-0 call
// where isOwner(1) holds.
void HX_ConfStorage::onRegistrationInfoReceived(const char* oldId, const char* newId, const char*) {
  if (oldId == nullptr || newId == nullptr || std::string(oldId) == newId) return;
  HXAutoLock guard(m_wlock);
  for (const auto& [id, conference] : m_table) {
    if (conference->getType() != 0 || !conference->isVerified() || !conference->isOwner(1))
      continue;
    if (conference->getPeer(oldId) != nullptr) conference->renamePeer(oldId, newId);
  }
}

// Without a SID, only the lowest-id verified call containing the peer gets the status.
void HX_ConfStorage::onDeviceStatusReceived(const char* SID, const char* peer, int status) {
  if (peer == nullptr) return;
  HXAutoLock guard(m_wlock);
  if (SID != nullptr) {
    HX_Conference* conference = getConferenceNL(std::string(SID));
    if (conference != nullptr) conference->setDeviceStatus(peer, status);
    return;
  }
  for (const auto& [id, conference] : m_table) {
    if (conference->isVerified() && conference->getPeer(peer) != nullptr) {
      conference->setDeviceStatus(peer, status);
      return;
    }
  }
}

void HX_ConfStorage::onListenersFltrUpdate(const char* SID, unsigned long filter) {
  HXAutoLock guard(m_wlock);
  // A null SID targets the active conference.
  HX_Conference* conference = SID != nullptr ? getConferenceNL(std::string(SID)) : m_active;
  if (conference != nullptr) conference->setListenersFilter(filter);
}

// Returns a copy, taken under the lock, of every notice onPeerEndpointsUpdate has appended.
std::vector<HX_ConfStorage::PeerEndpointsNotice> HX_ConfStorage::peerEndpointUpdates() {
  HXAutoLock guard(m_wlock);
  return m_peerEndpointUpdates;
}
