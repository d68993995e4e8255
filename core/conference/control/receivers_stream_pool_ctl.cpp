/*
 * Keeps a conference's receive streams in a map keyed by peer id, guarded by m_lock, together with
 * m_saved, the start information for peers whose stream was busy, and running totals from streams
 * already removed. initReceiver wires a stream's thirteen signals to the meeting tools and
 * remembers them. doneReceiver unwires the same list and folds the stream's statistics into the
 * totals, which getRcvPoolStatistics adds to the live streams' figures. Shutdowns call
 * shutdownStream without holding m_lock, and DisconnectReceivers also releases the conference lock
 * around each one.
 */
#include "core/conference/control/receivers_stream_pool_ctl.h"

#include "core/client/meeting_tools.h"
#include "core/conference/service/peer_holder.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/receiver_base.h"

HX_ReceiversStreamPoolCtl::~HX_ReceiversStreamPoolCtl() = default;

// out is always overwritten, and becomes null when the peer has no stream.
bool HX_ReceiversStreamPoolCtl::getReceiver(const std::string& peerId,
                                            std::shared_ptr<HX_ReceiverBase>& out) const {
  out = Receiver(peerId);
  return out != nullptr;
}

std::shared_ptr<HX_ReceiverBase> HX_ReceiversStreamPoolCtl::Receiver(
    const std::string& peerId) const {
  HXAutoLock guard(m_lock);
  const auto found = m_receivers.find(peerId);
  // A copy of the shared_ptr is returned, so the stream stays alive for the caller after m_lock is
  // released.
  return found == m_receivers.end() ? nullptr : found->second;
}

std::shared_ptr<HX_ReceiverBase> HX_ReceiversStreamPoolCtl::InsertReceiver(
    const std::string& peerId, std::shared_ptr<HX_ReceiverBase> receiver) {
  HXAutoLock guard(m_lock);
  // emplace never replaces: when the key is taken, the existing stream is returned and `receiver`
  // is discarded.
  return m_receivers.emplace(peerId, std::move(receiver)).first->second;
}

uint32_t HX_ReceiversStreamPoolCtl::GetFltrEnabled(const char* peerId) const {
  if (peerId == nullptr) return 0;
  const auto receiver = Receiver(peerId);
  return receiver ? receiver->GetFltrEnabled() : 0;
}

bool HX_ReceiversStreamPoolCtl::getRcvPoolStatistics(stream::TConferenceStatistics& out) const {
  out.clear();
  HXAutoLock guard(m_lock);
  // The totals start from removed streams. For example, a removed stream with jitter 10 plus a
  // live one with jitter 30 gives contributors 2 and a mean of (10+30)/2 = 20.
  uint64_t jitter = m_doneJitter;
  uint32_t contributors = m_doneCount;
  out.lostPackets = m_doneLost;
  out.bytesRecv = m_doneBytes;
  for (const auto& [peer, receiver] : m_receivers) {
    stream::TConferenceStatistics block;
    // A stream whose getStreamConfStat fails adds nothing and is not counted in the jitter mean.
    if (!receiver || !receiver->getStreamConfStat(block)) continue;
    out.lostPackets += block.lostPackets;
    out.bytesRecv += block.bytesRecv;
    jitter += block.jitter;
    ++contributors;
  }
  // With no contributors the raw sum is used, which is 0 because m_doneJitter only grows together
  // with m_doneCount.
  out.jitter = static_cast<uint32_t>(contributors != 0 ? jitter / contributors : jitter);
  return true;
}

bool HX_ReceiversStreamPoolCtl::requestReceiversBitrate(
    std::map<std::string, unsigned>& rates) const {
  HXAutoLock guard(m_lock);
  for (const auto& [peer, receiver] : m_receivers) {
    // rates is not cleared first: keys already in it that have no stream here keep their values,
    // and null entries are skipped.
    if (receiver) rates[peer] = receiver->GetRcvBitrateInfo();
  }
  return true;
}

namespace {

// Connects (on) or disconnects the thirteen signals, in the order the conference wires them.
void WireReceiver(HX_ReceiverBase& r, HX_MeetingTools* tools, bool on) {
  // A generic lambda, so one helper fits every signal type, and connecting and disconnecting walk
  // the same list.
  auto wire = [tools, on](auto& signal, auto method) {
    if (on) {
      signal.Connect(tools, method);
    } else {
      signal.Disconnect(tools, method);
    }
  };
  wire(r.receiverStartedSignal, &HX_MeetingTools::OnReceiverStart);
  wire(r.receiverStoppedSignal, &HX_MeetingTools::OnReceiverStop);
  wire(r.receiveStatisticsSignal, &HX_MeetingTools::OnRecvStatisticsUpdate);
  wire(r.hardwareReleasedSignal, &HX_MeetingTools::OnReleaseHardwareReceiver);
  wire(r.requestAudioCodecFactorySignal, &HX_MeetingTools::OnRequestAudioCodecFactory);
  wire(r.requestAudioConnectorSignal, &HX_MeetingTools::OnRequestAudioConnector);
  wire(r.requestPlaybackSignal, &HX_MeetingTools::OnRequestAudioPlayback);
  wire(r.requestMeetingCapsSignal, &HX_MeetingTools::OnRequestMeetingCaps);
  wire(r.requestRendererSignal, &HX_MeetingTools::OnRequestVideoRender);
  wire(r.requestRecordProxySignal, &HX_MeetingTools::OnRequestRecordProxyReceiver);
  wire(r.requestVideoSyncSignal, &HX_MeetingTools::OnRequestVideoSync);
  wire(r.requestVideoDecoderSignal, &HX_MeetingTools::OnRequestVideoDecoder);
  wire(r.unavailableSignal, &HX_MeetingTools::OnStreamUnavailable);
}

}  // namespace

bool HX_ReceiversStreamPoolCtl::initReceiver(const std::string& peerId,
                                             HX_MeetingToolsFactory* tools) {
  const auto receiver = Receiver(peerId);
  if (!receiver) return false;
  // m_tools is overwritten on every call, null included, and doneReceiver later disconnects from
  // whatever it holds.
  m_tools = tools;
  if (tools != nullptr) WireReceiver(*receiver, tools, true);
  return true;
}

bool HX_ReceiversStreamPoolCtl::renameReceiver(const std::string& oldId, const std::string& newId) {
  HXAutoLock guard(m_lock);
  const auto found = m_receivers.find(oldId);
  if (found == m_receivers.end()) return false;
  // The stream is moved out before the erase so the entry can be re-keyed. If newId is taken,
  // emplace refuses and `moved` is released at scope end.
  std::shared_ptr<HX_ReceiverBase> moved = std::move(found->second);
  m_receivers.erase(found);
  const auto [at, inserted] = m_receivers.emplace(newId, std::move(moved));
  // A receive stream reads its peer through its sender id (its receiver id is the own login).
  if (at->second) at->second->setSenderId(newId);
  return inserted;
}

bool HX_ReceiversStreamPoolCtl::UpdateReceiver(const HX_PeerHolder& holder) {
  const auto receiver = Receiver(holder.peerId);
  if (!receiver) return false;
  receiver->SetFltrEnabled(holder.mediaFilter);
  return true;
}

bool HX_ReceiversStreamPoolCtl::initReceiverCheck(const std::shared_ptr<HX_ReceiverBase>& receiver,
                                                  const std::string& peerId,
                                                  const NextReceiverInfoHolder& info) {
  if (!receiver) return false;
  // Any nonzero state flag counts as busy. The start information is saved, replacing an earlier
  // saved start for the peer, so that it can be retried later.
  if (receiver->getStateFlags() != 0) {
    HXAutoLock guard(m_lock);
    m_saved[peerId] = info;
    return false;
  }
  {
    HXAutoLock guard(m_lock);
    // A stale saved start is dropped under m_lock, and the filter is then applied without holding
    // it.
    m_saved.erase(peerId);
  }
  receiver->SetFltrEnabled(info.filter);
  return true;
}

bool HX_ReceiversStreamPoolCtl::getSavedReceiver(const std::string& peerId,
                                                 NextReceiverInfoHolder& out) {
  HXAutoLock guard(m_lock);
  const auto found = m_saved.find(peerId);
  if (found == m_saved.end()) return false;
  // Moved out and erased: each saved start can be taken only once.
  out = std::move(found->second);
  m_saved.erase(found);
  return true;
}

bool HX_ReceiversStreamPoolCtl::deferredReceiver(const std::string& peerId) const {
  HXAutoLock guard(m_lock);
  return m_saved.count(peerId) != 0;
}

bool HX_ReceiversStreamPoolCtl::DisconnectReceiver(const std::string& peerId, bool dropSaved) {
  const auto receiver = Receiver(peerId);
  // A peer with no stream counts as already disconnected.
  if (!receiver) return true;
  if (dropSaved) {
    HXAutoLock guard(m_lock);
    m_saved.erase(peerId);
  }
  // Only a shutdown that completes at once triggers the check of the saved start here. A shutdown
  // still running triggers nothing, and neither does one with dropSaved.
  if (receiver->shutdownStream() && !dropSaved) scheduleCheckSavedReceiver(peerId);
  return true;
}

bool HX_ReceiversStreamPoolCtl::DisconnectReceivers(ConferenceLock& lock) {
  bool all = true;
  std::string next;
  bool first = true;
  // Keys a, b, c: after a, upper_bound("a") finds an "aa" inserted meanwhile, and a c renamed to d
  // is found later as d.
  for (;;) {
    // The map may change while the lock is released: find the next key again every time.
    std::string peer;
    std::shared_ptr<HX_ReceiverBase> receiver;
    {
      HXAutoLock guard(m_lock);
      const auto it = first ? m_receivers.begin() : m_receivers.upper_bound(next);
      if (it == m_receivers.end()) break;
      peer = it->first;
      receiver = it->second;
    }
    first = false;
    next = peer;
    // Null entries are skipped, but next still advances past their key.
    if (!receiver) continue;
    // Neither lock is held during shutdownStream, so code run during the shutdown can take the
    // conference lock and change the pool.
    lock.TempUnlock();
    const bool down = receiver->shutdownStream();
    lock.ReLock();
    // A stream still shutting down stays in the pool and makes the result false.
    if (!down) {
      all = false;
      continue;
    }
    doneReceiver(receiver);
    HXAutoLock guard(m_lock);
    const auto it = m_receivers.find(peer);
    // The entry is erased only if that same stream is still under the key, so a stream inserted
    // under it meanwhile survives.
    if (it != m_receivers.end() && it->second == receiver) m_receivers.erase(it);
  }
  return all;
}

void HX_ReceiversStreamPoolCtl::doneReceiver(const std::shared_ptr<HX_ReceiverBase>& receiver) {
  // Unwired only when tools were recorded, and the statistics are collected either way.
  if (receiver && m_tools != nullptr) WireReceiver(*receiver, m_tools, false);
  collectStreamStat(receiver);
}

void HX_ReceiversStreamPoolCtl::collectStreamStat(
    const std::shared_ptr<HX_ReceiverBase>& receiver) {
  stream::TConferenceStatistics block;
  if (!receiver || !receiver->getStreamConfStat(block)) return;
  // Counted even when its figures are zero, so the stream still weighs in the jitter mean.
  m_doneBytes += block.bytesRecv;
  m_doneJitter += block.jitter;
  m_doneLost += block.lostPackets;
  ++m_doneCount;
}

void HX_ReceiversStreamPoolCtl::destroyReceivers() {
  HXAutoLock guard(m_lock);
  // Drops the pool's references without shutting streams down or collecting their statistics.
  m_receivers.clear();
}

size_t HX_ReceiversStreamPoolCtl::getRunningReceiversCount() const {
  HXAutoLock guard(m_lock);
  size_t n = 0;
  for (const auto& [peer, receiver] : m_receivers)
    n += receiver && receiver->getStateFlags() != 0 ? 1 : 0;
  return n;
}

size_t HX_ReceiversStreamPoolCtl::receiverCount() const {
  HXAutoLock guard(m_lock);
  return m_receivers.size();
}
