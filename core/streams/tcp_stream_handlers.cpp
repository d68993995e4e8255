/*
 * Carries a media stream's frames over one TCP connection. The sender puts frames in its send
 * queue and switches the connection's sending on. On each writable notification it enciphers the
 * queue's current part once and writes as much as the socket takes. The receiver fills its frame
 * queue's buffer on each readable notification, deciphers each complete frame and routes it by
 * track to the owning receive stream. Both sides choose their shield in startConnection; the
 * sender's m_part is shared by writePart and the reset steps, all under m_partLock, while the
 * owner's stream lock is taken separately through OwnerLock.
 */
#include "core/streams/tcp_stream_handlers.h"

#include "core/base/ios_log.h"
#include "core/media/video/receive/frame_assembler.h"
#include "core/streams/media_stream_base.h"
#include "core/streams/media_stream_connection.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/streams/stream_command.h"
#include "core/streams/tcp_media_connection.h"
#include "core/streams/tcp_send_queue.h"
#include "core/wire/media_format.h"
#include "core/transport/stream_helper_secure.h"
#include "core/transport/stream_helper_simple.h"

namespace {

// Track ids read from each frame head: onTCPDataReceived switches on them, and PingStream posts on
// kTrackControl.
constexpr uint8_t kTrackAudio = 1;
constexpr uint8_t kTrackVideo = 2;
constexpr uint8_t kTrackData = 5;
constexpr uint8_t kTrackCommand = 254;
constexpr uint8_t kTrackControl = 255;
// One above the largest uint8_t track id; idleCheck passes it to GetQueueStatistics and turns
// sending off when the reported frame count is zero.
constexpr unsigned kAllTracks = 256;

// The stream lock of the handler's owner, when there is one.
class OwnerLock {
 public:
  // The lock is taken in the constructor and released in the destructor, so a local OwnerLock's
  // scope is the critical section; a null owner means no locking.
  explicit OwnerLock(HX_MediaStreamBase* owner)
      : m_lock(owner != nullptr ? &owner->getStreamLock() : nullptr) {
    if (m_lock != nullptr) m_lock->Lock();
  }
  ~OwnerLock() {
    if (m_lock != nullptr) m_lock->Unlock();
  }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  HXLock* const m_lock;
};

// The secure object's shield when it takes the key, else the plain one's.
HXSecureShield* ChooseShield(const std::string& key, HXHelperStreamSecure& secure,
                             HXHelperStreamSimple& plain) {
  // Only a non-empty key is offered to the secure object; if SetCryptoKey refuses it, the plain
  // shield is used and startConnection still returns true.
  if (!key.empty() && secure.SetCryptoKey(key.c_str())) return &secure;
  return &plain;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HX_SenderTCP

HX_SenderTCP::HX_SenderTCP(HX_TickSource clock)
    : m_clock(clock),
      m_packetManager(this),
      m_plain(std::make_unique<HXHelperStreamSimple>()),
      m_secure(std::make_unique<HXHelperStreamSecure>()),
      m_queue(std::make_unique<HX_SendFrameQueueTCPv2>(clock)) {
  // Set in the body, after every member is built, so m_plain exists; until startConnection
  // chooses, parts pass through the plain shield.
  m_packetManager.setShield(m_plain.get());
}

HX_SenderTCP::~HX_SenderTCP() = default;

bool HX_SenderTCP::startConnection(const std::string& key) {
  // beginPart reads the shield under this same lock, so the shield cannot change while writePart
  // is enciphering a part.
  HXAutoLock lock(m_partLock);
  m_packetManager.setShield(ChooseShield(key, *m_secure, *m_plain));
  return true;
}

bool HX_SenderTCP::AddFrame(int track, size_t size, const void* data,
                            const HX_SendNhpVideoHeader* header, int priority) {
  // A refused frame does not wake the connection.
  if (!m_queue->AddFrame(track, size, static_cast<const uint8_t*>(data), header, priority)) {
    return false;
  }
  wakeUp();
  return true;
}

bool HX_SenderTCP::PostFrame(const HX_StreamFrameHead* head) {
  if (!m_queue->PostFrame(head)) return false;
  wakeUp();
  return true;
}

// Sending is switched on under the owner's stream lock; idleCheck switches it off under that lock,
// so a frame added while the loop drains the queue is not left with sending off.
void HX_SenderTCP::wakeUp() {
  OwnerLock lock(owner());
  startSendNL();
}

void HX_SenderTCP::startSendNL() {
  if (HX_MediaStreamRegularConnection* c = connection()) c->setSendState(true);
}

void HX_SenderTCP::PingStream() {
  HX_StreamFrameHead head;
  // An empty frame on the control track, stamped with the current tick; the receiving side treats
  // a zero-length control frame as a ping.
  head.Set(nullptr, 0, static_cast<uint32_t>(m_clock()), kTrackControl);
  PostFrame(&head);
}

bool HX_SenderTCP::checkConnectionAlive() {
  uint64_t queued;
  {
    OwnerLock lock(owner());
    queued = getSocketSendQueueSizeNL();
  }
  // The socket's send-queue size is read under the stream lock; the liveness check itself runs
  // after that lock is released.
  return m_liveness.check(static_cast<uint64_t>(m_clock()), queued);
}

bool HX_SenderTCP::beforeAcquireHardware() {
  // initialBandwidth reads the owning send stream and is fetched before the part lock is taken.
  const uint32_t bandwidth = initialBandwidth();
  // Under the part lock: the loop may be writing the current part out of a queued frame.
  HXAutoLock lock(m_partLock);
  m_queue->Reset(bandwidth);
  GetVideoBandwidth(bandwidth);
  // writePart compares m_part.frame with the queue's frame, so a stale pointer left after the
  // reset could match a new frame at the same address.
  m_part = EncryptedFrameWrapper{};
  return true;
}

bool HX_SenderTCP::afterAcquireHardware() {
  uint64_t queued;
  {
    OwnerLock lock(owner());
    queued = getSocketSendQueueSizeNL();
  }
  // Liveness restarts from the socket's current send-queue size, read under the stream lock.
  m_liveness.reset(queued);
  return true;
}

void HX_SenderTCP::ResetSenderStream(uint32_t bandwidth) {
  HXAutoLock lock(m_partLock);
  // Same reset as beforeAcquireHardware, with the caller's bandwidth; the part is cleared before
  // the queue resets, both under the part lock.
  m_part = EncryptedFrameWrapper{};
  m_queue->Reset(bandwidth);
  GetVideoBandwidth(bandwidth);
}

uint32_t HX_SenderTCP::GetVideoBandwidth(uint32_t uploadLimit) {
  const int value = m_queue->CalcVideoBandwidth(static_cast<int>(uploadLimit));
  // Zero or negative results become 0: -5 returns 0, 300 returns 300.
  return value > 0 ? static_cast<uint32_t>(value) : 0;
}

void HX_SenderTCP::GetQueueVideoStatistics(uint32_t& oldest, uint64_t& since, int& count) {
  uint32_t frames = 0;
  m_queue->GetQueueVideoStatistics(oldest, since, frames);
  count = static_cast<int>(frames);
}

bool HX_SenderTCP::ProcessControlBandCommand(const HX_MiscCommand& command) {
  // Relay statistics always go to the send queue, and the command always counts as handled.
  m_queue->ProcessBrokerStatistics(command);
  return true;
}

uint64_t HX_SenderTCP::getSocketSendQueueSizeNL() {
  // Only a TCP regular connection reports a send-queue size; no connection, or another type, gives
  // 0.
  auto* tcp = dynamic_cast<HX_MediaConnectionTCP*>(connection());
  return tcp != nullptr ? tcp->getSendQueueSize() : 0;
}

HX_MediaStreamRegularConnection* HX_SenderTCP::createRegularFromTrial(
    HX_MediaStreamTrialConnection* trial) {
  // A non-TCP trial, or a failed fromTrial, gives nullptr after one log line.
  auto* tcp_trial = dynamic_cast<HX_MediaConnectionTrialTCP*>(trial);
  HX_SenderConnectionTCP* connection =
      tcp_trial != nullptr ? HX_SenderConnectionTCP::fromTrial(*tcp_trial, this) : nullptr;
  if (connection == nullptr) {
    ios_log("Can't create sender connection");
    return nullptr;
  }
  // The packet manager becomes the connection's data manager; its OnReadySendImp and
  // OnReadyRecvImp drive this handler.
  connection->setDataManager(&m_packetManager);
  return connection;
}

uint32_t HX_SenderTCP::initialBandwidth() const {
  // A send handler's owner is always the send stream.
  const auto* stream = static_cast<const HX_SenderBase*>(owner());
  return stream != nullptr ? stream->GetInitialSenderBandwidth() : 0;
}

int32_t HX_SenderTCP::sendStep(HXZASocket* socket) {
  // A hard failure returns 1 and skips idleCheck; otherwise idleCheck may turn sending off, and 0
  // is returned.
  if (!writePart(socket)) return 1;
  idleCheck(socket);
  return 0;
}

bool HX_SenderTCP::writePart(HXZASocket* socket) {
  // Read once, before the lock, so every byte of this write is stamped with one tick.
  const uint64_t now = static_cast<uint64_t>(m_clock());
  // Held from GetFrame until the part is written: a queue reset frees the frame.
  HXAutoLock lock(m_partLock);
  HX_CommitFrameBase* frame = m_queue->GetFrame();
  // A new part is enciphered once, however many writes it takes.
  while (frame != nullptr && m_part.frame != frame) {
    const PartStart start = beginPart(frame);
    if (start == PartStart::failed) return false;
    if (start == PartStart::ready) break;
    frame = m_queue->GetFrame();
  }
  // An empty queue writes nothing and is not a failure.
  if (frame == nullptr) return true;
  const size_t n = socket->Send(m_part.data + m_part.written,
                                static_cast<size_t>(m_part.size - m_part.written), 0);
  // A zero-byte send is a failure only when the socket reports one; otherwise the socket was full
  // and the same offset is retried on the next writable notification.
  if (n == 0 && socket->GetSendStatus() == HXZSendStatus::failed) return false;
  m_part.written += n;
  // The track is read before NextPart, while frame is still the queue's current frame.
  const auto track = static_cast<stream::trackId>(frame->Track());
  // The queue advances by the plain size, not the enciphered size: a 1000-byte part enciphered to
  // 1016 bytes is reported as 1000, once all 1016 bytes are out.
  if (m_part.written >= m_part.size) {
    const uint64_t plain = m_part.plainSize;
    m_part = EncryptedFrameWrapper{};
    m_queue->NextPart(plain);
  }
  // Statistics and liveness count enciphered bytes actually written: a partial write of 300 of
  // 1016 bytes records 300.
  if (n > 0) {
    if (owner() != nullptr) owner()->setStreamConfStat(now, track, n);
    m_liveness.onSent(now, n);
  }
  return true;
}

HX_SenderTCP::PartStart HX_SenderTCP::beginPart(HX_CommitFrameBase* frame) {
  const uint64_t plain = frame->CurrentPartSize();
  HXSecureShield* shield = m_packetManager.shield();
  uint32_t size = 0;
  const uint8_t* data =
      shield->Encrypt(frame->Buffer(), static_cast<uint32_t>(plain), nullptr, size);
  if (data == nullptr) return PartStart::failed;
  // The secure shield hands back unchanged a part it cannot encipher (near the largest payload
  // the enciphered form no longer fits the head's length). With a key nothing leaves in clear.
  const bool in_clear = data == frame->Buffer() && plain > HX_StreamFrameHead::kSize;
  if (shield == m_secure.get() && in_clear) {
    ios_log("Dropped a part of %llu bytes on track %d: it cannot leave enciphered",
            static_cast<unsigned long long>(plain), static_cast<int>(frame->Track()));
    m_queue->NextPart(plain);
    return PartStart::dropped;
  }
  // written starts at 0; plainSize keeps the count that NextPart must be given when the part
  // completes.
  m_part = EncryptedFrameWrapper{frame, size, data, 0, plain};
  return PartStart::ready;
}

void HX_SenderTCP::idleCheck(HXZASocket* socket) {
  OwnerLock lock(owner());
  QueueStatistics statistics;
  m_queue->GetQueueStatistics(kAllTracks, statistics);
  if (statistics.frames == 0) socket->SendAsync(false);
}

int32_t HX_SenderTCP::HXSenderPacketManager::OnReadySendImp(HXZASocket* socket,
                                                            HXZADataHandler*) {
  return m_handler->sendStep(socket);
}

int32_t HX_SenderTCP::HXSenderPacketManager::OnReadyRecvImp(HXZASocket* socket,
                                                            HXZADataHandler* handler) {
  // Whatever arrives is read, up to 512 bytes per notification, and dropped.
  uint8_t sink[512];
  const size_t n = socket->Recv(sink, sizeof sink, 0);
  // done only when nothing was read and the handler reports the receive end; an empty read without
  // that keeps going.
  return n == 0 && handler->RecvEnded() ? done : keepGoing;
}

// ---------------------------------------------------------------------------------------------
// HX_ReceiverTCP

HX_ReceiverTCP::HX_ReceiverTCP(HX_TickSource clock)
    : m_clock(clock),
      m_packetManager(this),
      m_plain(std::make_unique<HXHelperStreamSimple>()),
      m_secure(std::make_unique<HXHelperStreamSecure>()) {
  m_packetManager.setShield(m_plain.get());
}

HX_ReceiverTCP::~HX_ReceiverTCP() = default;

bool HX_ReceiverTCP::startConnection(const std::string& key) {
  // The receiver has no part lock, and the shield pointer is swapped directly.
  m_packetManager.setShield(ChooseShield(key, *m_secure, *m_plain));
  return true;
}

bool HX_ReceiverTCP::afterAcquireHardware() {
  if (m_queue != nullptr) m_queue->ResetPacketBufferAll();
  return true;
}

void HX_ReceiverTCP::onVideoChangeFormat(const HX_MediaFormat& format) {
  if (m_assembler != nullptr) m_assembler->Reset(format.width, format.height, true);
}

void HX_ReceiverTCP::getRecvHandlerStatistics(int& jitter, int& lostPackets) {
  // Neither jitter nor loss is tracked here; both are always reported as 0.
  jitter = 0;
  lostPackets = 0;
}

void HX_ReceiverTCP::ensureBuffers() {
  // Existing buffers are kept, so data already in them survives repeated calls.
  if (m_assembler == nullptr) m_assembler = std::make_unique<HX_VideoFrameAssembler>();
  if (m_queue == nullptr) m_queue = std::make_unique<HX_RecvFrameQueueTCPv2>();
}

HX_MediaStreamRegularConnection* HX_ReceiverTCP::createRegularFromTrial(
    HX_MediaStreamTrialConnection* trial) {
  auto* tcp_trial = dynamic_cast<HX_MediaConnectionTrialTCP*>(trial);
  HX_ReceiverConnectionTCP* connection =
      tcp_trial != nullptr ? HX_ReceiverConnectionTCP::fromTrial(*tcp_trial, this) : nullptr;
  if (connection == nullptr) {
    ios_log("Can't create receiver connection");
    return nullptr;
  }
  connection->setDataManager(&m_packetManager);
  ensureBuffers();
  // With an owner, the assembler is reset to the receive stream's current format before any frame
  // arrives.
  if (HX_ReceiverBase* stream = receiveStream()) {
    HX_MediaFormat format;
    stream->getMediaFormat(format);
    m_assembler->Reset(format.width, format.height, true);
  }
  return connection;
}

int32_t HX_ReceiverTCP::receiveStep(HXZASocket* socket, HXZADataHandler* handler) {
  ensureBuffers();
  HX_RecvFrameQueueTCPv2& queue = *m_queue;
  // room is the buffer's free space; at 0 or below nothing is read, but frames already buffered
  // are still assembled.
  const int64_t room = queue.GetPacketBufferSize();
  if (room > 0) {
    const size_t n = socket->Recv(queue.GetPacketBufferWrite(), static_cast<size_t>(room), 0);
    // A read of nothing is the end only when the socket says so; otherwise it was spurious.
    if (n == 0 && handler->RecvEnded()) return HXZADataManager::done;
    if (n > 0) queue.IncPacketBufferWrite(static_cast<int64_t>(n));
  }
  uint64_t tick = 0;
  while (const HX_StreamFrameHead* head = queue.AssemblePacket()) {
    // total covers head and payload: with the 8-byte head, a 100-byte payload gives 108.
    const uint32_t total = static_cast<uint32_t>(HX_StreamFrameHead::kSize + head->Length());
    uint32_t size = 0;
    const uint8_t* plain =
        m_packetManager.shield()->Decrypt(head->bytes, total, nullptr, size, true);
    // The buffer advances by the ciphertext length before the plaintext is checked, so a frame
    // that fails is skipped rather than retried.
    queue.IncPacketBuffer(total);
    // A frame the shield cannot give back whole is dropped; nothing past it is read.
    if (plain == nullptr || size < HX_StreamFrameHead::kSize) continue;
    const auto* frame = reinterpret_cast<const HX_StreamFrameHead*>(plain);
    // Rejects a deciphered head that claims more than came out: with size 50, a Length of 60 needs
    // 68 bytes.
    if (HX_StreamFrameHead::kSize + frame->Length() > size) continue;
    // The clock is read at most once per notification, at the first surviving frame; the rest of
    // the batch shares that tick.
    if (tick == 0) tick = static_cast<uint64_t>(m_clock());
    if (owner() != nullptr) {
      owner()->setStreamConfStat(tick, frame->Track(), size);
    }
    onTCPDataReceived(frame);
  }
  queue.cutHeadGap();
  return HXZADataManager::keepGoing;
}

HX_ReceiverBase* HX_ReceiverTCP::receiveStream() const {
  // A receive handler's owner is always a receive stream.
  return static_cast<HX_ReceiverBase*>(owner());
}

void HX_ReceiverTCP::onTCPDataReceived(const HX_StreamFrameHead* head) {
  HX_ReceiverBase* stream = receiveStream();
  if (stream == nullptr) return;
  const uint8_t* payload = head->Payload();
  const uint16_t length = head->Length();
  switch (head->Track()) {
    case kTrackAudio:
      stream->AudioFrameReceived(payload, length);
      break;
    case kTrackVideo:
      dispatchVideo(*stream, payload, length);
      break;
    case kTrackData:
      stream->ProcessRecvDataPacket(payload, length);
      break;
    case kTrackCommand: {
      const HX_MiscCommand command(head);
      // A command the receive stream does not take goes to the conference's send stream as a
      // received command (toSend false).
      if (!stream->ProcessCommand(command)) {
        if (const auto sender = stream->conferenceSender()) sender->AddCommand(command, false);
      }
      break;
    }
    case kTrackControl:
      // An empty frame is the far end's ping: it only counts as received.
      if (length != 0) {
        if (const auto sender = stream->conferenceSender()) {
          // The command manager's lists are guarded by its stream's lock.
          HXAutoLock lock(sender->getStreamLock());
          sender->ParseCommandMisc(head);
        }
      }
      break;
    default:
      // Unknown tracks return before afterFrameReceived, so they are not counted; every handled
      // track, a ping included, counts as one frame.
      return;
  }
  stream->afterFrameReceived(1);
}

void HX_ReceiverTCP::dispatchVideo(HX_ReceiverBase& stream, const uint8_t* payload,
                                   uint16_t length) {
  ensureBuffers();
  // need_key set by PushFrame reaches RequestKeyFrame only when no frame completes; otherwise it
  // is cleared and left to OnVideoFrameAssembled to set.
  bool need_key = false;
  if (m_assembler->PushFrame(payload, length, need_key)) {
    const uint8_t* frame = nullptr;
    uint64_t size = 0;
    uint32_t time = 0;
    const HX_RecvNhpVideoHeader* header = nullptr;
    bool key = false;
    m_assembler->getFrame(frame, size, time, header, key);
    need_key = false;
    stream.OnVideoFrameAssembled(frame, size, static_cast<int>(time), header, key, need_key);
  }
  if (!need_key) return;
  if (const auto sender = stream.conferenceSender()) sender->RequestKeyFrame();
}

int32_t HX_ReceiverTCP::HXReceiverPacketManager::OnReadyRecvImp(HXZASocket* socket,
                                                                HXZADataHandler* handler) {
  return m_handler->receiveStep(socket, handler);
}

int32_t HX_ReceiverTCP::HXReceiverPacketManager::OnReadySendImp(HXZASocket* socket,
                                                                HXZADataHandler*) {
  // A writable notification only switches asynchronous sending off again, because nothing is
  // queued on a receive connection.
  socket->SendAsync(false);
  return keepGoing;
}
