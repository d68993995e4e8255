/*
 * Holds the conference's send stream in a shared_ptr that is read and swapped atomically, plus two
 * filters whose AND is the effective filter. Each filter setter records the old effective value,
 * changes one filter, and passes the old value to applyFilters. applyFilters switches only the
 * capture roles whose bits changed. initSender connects the stream's signals, including
 * onSenderStop, and then installs it with setSender, which disconnects onSenderStop from any
 * stream it replaces.
 */
#include "core/conference/control/sender_stream_ctl.h"

#include "core/client/meeting_tools.h"
#include "core/conference/store/conference_lock.h"
#include "core/streams/sender_base.h"

// Allocated here so getMyCaps can always dereference m_myCaps.
HX_SenderStreamCtl::HX_SenderStreamCtl() : m_myCaps(std::make_unique<HXCapabilites>()) {}

HX_SenderStreamCtl::~HX_SenderStreamCtl() {
  // The conference around this part is already gone. A send stream that still holds its
  // hardware releases it when its last reference goes, and its stop notice must not reach the
  // conference's onSenderStop any more (the meeting tools still get theirs).
  setSender(nullptr);
}

void HX_SenderStreamCtl::setSender(std::shared_ptr<HX_SenderBase> sender) {
  // The swap is atomic, so readers on the network loop see either the old stream or the new one,
  // never a torn pointer.
  const std::shared_ptr<HX_SenderBase> replaced = std::atomic_exchange(&m_sender, std::move(sender));
  // Setting the same stream again must keep its stop notice connected, so nothing is disconnected
  // when the old and new pointers match.
  if (replaced && replaced != Sender()) {
    replaced->senderStoppedSignal.Disconnect(this, &HX_SenderStreamCtl::onSenderStop);
  }
}

bool HX_SenderStreamCtl::SetMyCaps(const HXCapabilites& caps) {
  *m_myCaps = caps;
  return true;
}

void HX_SenderStreamCtl::setListenersFilter(uint64_t filter) {
  // The old effective value must be read before the change so that applyFilters can tell which
  // bits moved.
  const uint64_t old = getEffectiveFilter();
  m_listenersFilter = filter;
  applyFilters(old);
}

void HX_SenderStreamCtl::setRoleMediaFilter(uint64_t bits, bool on) {
  const uint64_t old = getEffectiveFilter();
  m_sendFilter = on ? (m_sendFilter | bits) : (m_sendFilter & ~bits);
  applyFilters(old);
}

void HX_SenderStreamCtl::applyFilters(uint64_t old) {
  const uint64_t effective = getEffectiveFilter();
  // The podium hook runs on every call, even when the effective filter did not change.
  calculatePodiumTime(effective != 0);
  const std::shared_ptr<HX_SenderBase> sender = Sender();
  if (effective == old || !sender) return;
  // XOR gives the changed bits. Old 0xF00 and new 0xD00 give 0x200, so only video capture is
  // switched, here off.
  const uint64_t changed = effective ^ old;
  if ((changed & kVideo) != 0) sender->SetRoleVideoCapture((effective & kVideo) != 0);
  if ((changed & kAudio) != 0) sender->SetRoleAudioCapturer((effective & kAudio) != 0);
}

void HX_SenderStreamCtl::onSenderStart() {
  const std::shared_ptr<HX_SenderBase> sender = Sender();
  if (!sender) return;
  // Unlike applyFilters, start sets both roles unconditionally from the current effective filter.
  const uint64_t effective = getEffectiveFilter();
  sender->SetRoleVideoCapture((effective & kVideo) != 0);
  sender->SetRoleAudioCapturer((effective & kAudio) != 0);
}

void HX_SenderStreamCtl::initSender(std::shared_ptr<HX_SenderBase> sender,
                                    HX_MeetingToolsFactory* factory) {
  if (!sender) return;
  if (factory != nullptr) {
    // The factory is used through its HX_MeetingTools base for every connection below.
    HX_MeetingTools* tools = factory;
    HX_SenderBase& s = *sender;
    s.requestVideoEncoderSignal.Connect(tools, &HX_MeetingTools::OnRequestVideoEncoder);
    s.requestMicrophoneSignal.Connect(tools, &HX_MeetingTools::OnRequestAudioRecord);
    s.requestAudioEncoderSignal.Connect(tools, &HX_MeetingTools::OnRequestAudioEncoder);
    // Both audio encoder requests reach the same tools operation.
    s.requestAudioEncoderForFormatSignal.Connect(tools, &HX_MeetingTools::OnRequestAudioEncoder);
    s.requestAudioConnectorSignal.Connect(tools, &HX_MeetingTools::OnRequestAudioConnector);
    s.requestRecordProxySignal.Connect(tools, &HX_MeetingTools::OnRequestRecordProxySender);
    s.requestVideoSourceSignal.Connect(tools, &HX_MeetingTools::OnRequestVideoSource);
    s.requestCaptureSlotSignal.Connect(tools, &HX_MeetingTools::OnRequestVideoCapture);
    s.hardwareReleasedSignal.Connect(tools, &HX_MeetingTools::OnReleaseHardwareSender);
    s.releaseVideoSourceSignal.Connect(tools, &HX_MeetingTools::OnReleaseVideoSource);
    s.releaseCaptureSlotSignal.Connect(tools, &HX_MeetingTools::OnReleaseVideoCapture);
    s.requestMeetingCapsSignal.Connect(tools, &HX_MeetingTools::OnRequestMeetingCaps);
    s.senderStartedSignal.Connect(tools, &HX_MeetingTools::OnSenderStart);
    s.sendStatisticsSignal.Connect(tools, &HX_MeetingTools::OnSendStatisticsUpdate);
    s.senderStoppedSignal.Connect(tools, &HX_MeetingTools::OnSenderStop);
    s.unavailableSignal.Connect(tools, &HX_MeetingTools::OnStreamUnavailable);
    s.requestMediaAdapterSignal.Connect(tools, &HX_MeetingTools::OnRequestMediaManagerAdapter);
  }
  // Connected before setSender, so the stream never becomes current without its stop notice wired
  // to this part.
  sender->senderStoppedSignal.Connect(this, &HX_SenderStreamCtl::onSenderStop);
  setSender(std::move(sender));
}

bool HX_SenderStreamCtl::requestSenderBitrate(uint32_t& out) const {
  const std::shared_ptr<HX_SenderBase> sender = Sender();
  if (!sender) return false;
  out = sender->GetSendBitrateInfo();
  return true;
}

int HX_SenderStreamCtl::RequestKeyFrame() {
  const std::shared_ptr<HX_SenderBase> sender = Sender();
  return sender ? sender->RequestKeyFrame() : 0;
}

bool HX_SenderStreamCtl::DisconnectSender(ConferenceLock& lock) {
  const std::shared_ptr<HX_SenderBase> sender = Sender();
  if (!sender) return true;
  // The conference lock is retaken before returning, whether or not the shutdown completed.
  lock.TempUnlock();
  const bool down = sender->shutdownStream();
  lock.ReLock();
  return down;
}
