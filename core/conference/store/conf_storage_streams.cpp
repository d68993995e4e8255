// The store's jobs for the conferences' media streams.
#include "core/base/stored_task.h"
#include "core/conference/model/conference.h"
#include "core/conference/store/conf_storage.h"
#include "core/net/loop/zserver.h"
#include "core/conference/store/conference_lock.h"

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
