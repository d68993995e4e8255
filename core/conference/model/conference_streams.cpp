// The conference's stream operations: restarting a receive stream whose start had to wait.
#include "core/conference/model/conference.h"
#include "core/conference/store/conf_storage.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/receiver_base.h"

void HX_Conference::scheduleCheckSavedReceiver(const std::string& peerId) {
  if (m_state != conference::kStateJoined || m_store == nullptr || !deferredReceiver(peerId)) {
    return;
  }
  // The shutdown that ends here runs under the lock: the start waits for a job of its own.
  m_store->scheduleCheckSavedReceiver(m_id, peerId);
}

bool HX_Conference::checkSavedReceiver(ConferenceLock& lock, const std::string& peerId) {
  if (m_state != conference::kStateJoined) return false;
  const std::shared_ptr<HX_ReceiverBase> receiver = Receiver(peerId);
  // A stream busy again (another start came first) keeps the saved start for its next shutdown.
  if (!receiver || receiver->isRunning()) return false;
  NextReceiverInfoHolder info;
  if (!getSavedReceiver(peerId, info)) return false;
  return connectReceiver(lock, receiver, peerId, info);
}
