// The store's operations for the conferences' receive streams: the server's "ReceiverConnected"
// notices and the jobs that start a waiting receive stream or apply a changed media filter.
#include "core/base/stored_task.h"
#include "core/client/console_client.h"
#include "core/conference/model/conference.h"
#include "core/conference/service/peer_holder.h"
#include "core/conference/store/conf_storage.h"
#include "core/conference/store/conference_lock.h"
#include "core/net/loop/zserver.h"

bool HX_ConfStorage::onReceiverConnected(int id, const HX_PeerHolder& holder) {
  const std::string myId = getMyLogin();
  HX_MeetingToolsFactory* tools = getConsoleClient();
  ConferenceLock lock;
  if (!getConferenceLock(lock, id)) return false;
  return lock->onReceiverConnected(lock, myId, tools, holder);
}

void HX_ConfStorage::onReceiverChanged(int id, const HX_PeerHolder& holder) {
  scheduleJob(HXCallback::Save(this, &HX_ConfStorage::onReceiverChangedAsync, int32_t{id},
                               HX_PeerHolder(holder)),
              0, "Conf.onRcvChg", true);
}

void HX_ConfStorage::onReceiverChangedAsync(int32_t id, HX_PeerHolder holder) {
  ConferenceLock lock;
  if (!getConferenceLock(lock, id)) return;
  lock->UpdateReceiver(holder);
}

void HX_ConfStorage::onReceiverDisconnected(int id, const HX_PeerHolder& holder) {
  ConferenceLock lock;
  if (!getConferenceLock(lock, id)) return;
  const std::shared_ptr<HX_Conference> conference = lock.shConference();
  // The stream's shutdown may wait for its handler on the network loop: never under the lock.
  lock.TempUnlock();
  conference->DisconnectReceiver(holder.peerId, true);
}

void HX_ConfStorage::scheduleCheckSavedReceiver(int32_t id, const std::string& peerId) {
  scheduleJob(
      HXCallback::Save(this, &HX_ConfStorage::onCheckSavedReceiver, id, std::string(peerId)), 0,
      "ChkSavedReceiver");
}

void HX_ConfStorage::onCheckSavedReceiver(int32_t id, std::string peerId) {
  ConferenceLock lock;
  if (!getConferenceLock(lock, id)) return;
  lock->checkSavedReceiver(lock, peerId);
}
