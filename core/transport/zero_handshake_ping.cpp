/*
 * Runs one zero-handshake exchange over TCP from either side. Ping connects to a target, sends a
 * request record built from the conference and user names, and waits for the answer. Accept works
 * on a connection taken over from elsewhere, possibly with bytes already read: it reads the
 * request, asks listeners through fireWantAccept, and sends the answer. Socket events move m_state
 * forward and a time-limit timer bounds the whole exchange. emitDone reports m_result, and
 * saveEndpoints fills m_local and m_remote on success; every path that reports then calls Stop,
 * which ends the object and is a no-op when repeated.
 */
#include "core/transport/zero_handshake_ping.h"

#include <cstring>

#include "core/net/loop/endpoint_fqdn.h"
#include "core/net/socket/native_socket_details.h"
#include "core/transport/ping_record.h"
#include "core/wire/zero_handshake.h"

using namespace hx::ping;

// Each Ping and Accept reads this when it starts its timer, so a change affects only exchanges
// started afterwards.
std::atomic<uint32_t> HXZeroHandshakeSimple::s_timeLimitMs{kDefaultTimeLimitMs};

HXZeroHandshakeSimple::HXZeroHandshakeSimple(HXZASocketHelper* helper, int, int, int, int)
    : HXZCommonSocket(helper, false, true) {}

HXZeroHandshakeSimple::HXZeroHandshakeSimple(HXZASocketHelper* helper, HXZADataHandler& other)
    : HXZCommonSocket(helper, other) {}

HXZeroHandshakeSimple::~HXZeroHandshakeSimple() = default;

// The fields are set under m_lock before connecting, because tryRestartConnection reconnects to
// m_target later. A failed Connect stops the object without a done signal, and the caller sees
// only the false return.
bool HXZeroHandshakeSimple::Ping(int32_t trial_id, const std::string& conference,
                                 const std::string& from, const std::string& to,
                                 const HXIpSockTarget& target) {
  HXAutoLock lock(m_lock);
  m_trialId = trial_id;
  m_conference = conference;
  m_from = from;
  m_to = to;
  m_target = target;
  m_state.store(stateConnecting);
  if (!Connect(HXZEndpointFqdn::remoteTCP(m_target.host, m_target.port))) {
    Stop();
    return false;
  }
  // The timer starts only once the connect is under way, so the time limit counts from here.
  startTimer(kTimeLimitTimer, s_timeLimitMs.load());
  return true;
}

bool HXZeroHandshakeSimple::Accept() {
  // -1 marks the accepting side, which has no trial.
  m_trialId = -1;
  m_state.store(stateAccepting);
  SetState(true);
  startTimer(kTimeLimitTimer, s_timeLimitMs.load());
  return true;
}

void HXZeroHandshakeSimple::Stop() {
  HXAutoLock lock(m_lock);
  // m_stopped makes repeated calls harmless; OnClose, OnTimer and the event handlers may all reach
  // Stop for the same exchange.
  if (m_stopped) return;
  m_stopped = true;
  stopTimer(kTimeLimitTimer);
  SetState(false);
  m_state.store(stateStopped);
  Close(true);
  DeleteLater();
}

void HXZeroHandshakeSimple::emitDone() {
  // After Stop the state is stopped, so a later report cannot follow the first.
  if (m_state.load() != stateStopped) fireZeroHSDone(this);
}

void HXZeroHandshakeSimple::saveEndpoints() {
  const HXZNativeSocketDetails details(*static_cast<HXZADataHandler*>(this));
  m_local = details.getLocal();
  m_remote = details.getRemote();
  m_result = kResultSuccess;
}

// FormRecord takes the version by reference, and whatever it leaves is stored back. Resetting the
// offset makes OnReadySendImp send the new record from its first byte.
void HXZeroHandshakeSimple::createSendMessage(bool request) {
  int32_t version = m_contentVersion.load();
  FormRecord(m_outgoing, request, version, m_conference, m_from, m_to);
  m_contentVersion.store(version);
  m_sendOffset = 0;
}

// A fresh buffer of kInitialBuffer bytes is made on the first event; `total` stays 0 in that case.
std::shared_ptr<HXNetMessage> HXZeroHandshakeSimple::pendingBuffer(uint64_t& total) {
  std::shared_ptr<HXNetMessage> buffer = getDataBuffer(false);
  if (buffer == nullptr) {
    setDataBuffer(std::make_shared<HXNetMessage>(kInitialBuffer));
    return getDataBuffer(false);
  }
  // Bytes handed over with the connection (read by the protocol probe) count as received; the
  // flag goes, or the loop would take the buffer away after this event.
  if ((ClearFlag(kBufferedData) & kBufferedData) != 0) total = buffer->size();
  return buffer;
}

void HXZeroHandshakeSimple::dropPending() {
  if (std::shared_ptr<HXNetMessage> buffer = getDataBuffer(false)) buffer->setSize(0);
}

// ParseFixedPart tells how many bytes the record needs in total. The loop widens `want` from the
// head to that length and stops when the socket gives fewer bytes than asked for. Example: the
// head arrives and the record needs more; `want` grows to `need` and the body is read in the same
// call if it is there. Otherwise the function returns 0 and the next readable event resumes from
// the buffered bytes.
int32_t HXZeroHandshakeSimple::readRecord(bool head_only, uint64_t& total) {
  const std::shared_ptr<HXNetMessage> buffer = getDataBuffer(false);
  uint64_t want = kHeadSize;
  for (;;) {
    const uint64_t held = RecvToBuffer(want, total);
    size_t need = 0;
    const int32_t verdict = ParseFixedPart(buffer->buffer(), held, head_only, need, m_result);
    if (verdict != 0) return verdict;
    if (held < want || need <= want) return 0;  // the socket has no more for now
    want = need;                                // the head is in: go on with the body
  }
}

// A positive result means the whole request is in. The body's "to" and "from" are swapped into
// m_from and m_to because the answer travels the other way. An empty or unparsable body makes the
// answer carry no content, with version 0.
int32_t HXZeroHandshakeSimple::RecvHandshakeRequest(uint64_t& total) {
  const int32_t verdict = readRecord(false, total);
  if (verdict <= 0) return verdict;
  if (m_contentVersion.load() > 0) {
    const auto* record =
        reinterpret_cast<const HX_ZeroHandshakeFixedPart*>(getDataBuffer(false)->buffer());
    const uint32_t n = record->BodyLengthField();
    Fields fields;
    if (n == 0) {
      m_contentVersion.store(0);
    } else if (ParseBody(record->Body(), n, true, fields, m_result)) {
      m_conference = fields.conference;
      m_from = fields.to;
      m_to = fields.from;
      m_contentVersion.store(fields.version);
    } else {
      m_contentVersion.store(0);  // answered without a container
    }
  }
  return 1;
}

int32_t HXZeroHandshakeSimple::RecvHandshakeAnswer(uint64_t& total) {
  const int32_t own = m_contentVersion.load();
  // With no content version of its own, the requester reads only the head of the answer.
  const int32_t verdict = readRecord(own <= 0, total);
  if (verdict <= 0) return verdict;
  if (own > 0) {
    const auto* record =
        reinterpret_cast<const HX_ZeroHandshakeFixedPart*>(getDataBuffer(false)->buffer());
    const uint32_t n = record->BodyLengthField();
    Fields fields;
    if (n == 0 || !ParseBody(record->Body(), n, false, fields, m_result)) {
      m_contentVersion.store(0);
    } else {
      // An empty field in the answer is accepted; only a differing non-empty name fails the
      // exchange.
      if (!fields.conference.empty() && fields.conference != m_conference) {
        m_result = kResultConference;
        return -1;
      }
      if ((!fields.to.empty() && fields.to != m_from) ||
          (!fields.from.empty() && fields.from != m_to)) {
        m_result = kResultUsers;
        return -1;
      }
      // The peer can only lower the version, and only to a value from 1 up to own-1; anything else
      // keeps the requester's own.
      if (fields.version >= 1 && fields.version <= own - 1) m_contentVersion.store(fields.version);
    }
  }
  return 1;
}

// Each peer close without an answer retries with the content version one lower, until it reaches
// 0. Example: starting at 2, the first close reconnects with 1 and the second with 0. The third
// close reports kResultClosed and stops.
bool HXZeroHandshakeSimple::tryRestartConnection() {
  if (m_contentVersion.load() > 0) {
    m_contentVersion.fetch_sub(1);
    HXAutoLock lock(m_lock);
    if (!m_stopped) {
      Close(true);
      dropPending();
      m_state.store(stateConnecting);
      if (Reconnect(HXZEndpointFqdn::remoteTCP(m_target.host, m_target.port))) return true;
    }
  }
  m_result = kResultClosed;
  emitDone();
  Stop();
  return false;
}

int32_t HXZeroHandshakeSimple::OnReadySendImp(HXZASocket*, HXZADataHandler*) {
  const int32_t state = m_state.load();
  // The first writable event after connecting builds the request, so the record is formed only
  // once the socket can take it.
  if (state == stateConnecting) {
    createSendMessage(true);
    m_state.store(stateRequesting);
  } else if (state != stateAnswering && state != stateRequesting) {
    return 0;
  }
  if (m_sendOffset < m_outgoing.size()) {
    m_sendOffset += Send(m_outgoing.buffer() + m_sendOffset, m_outgoing.size() - m_sendOffset, 0);
    // A partial send keeps m_sendOffset, so the next writable event continues where this one
    // ended.
    if (m_sendOffset < m_outgoing.size()) return 0;  // the rest at the next event
  }
  // Write events are turned off once the whole record is out; the requester now waits for readable
  // events only.
  SendAsync(false);
  if (m_state.load() == stateRequesting) {
    m_state.store(stateWaitingAnswer);
  } else if (m_state.load() == stateAnswering) {
    saveEndpoints();
    emitDone();
    Stop();
  }
  return 0;
}

int32_t HXZeroHandshakeSimple::OnReadyRecvImp(HXZASocket*, HXZADataHandler*) {
  uint64_t total = 0;
  pendingBuffer(total);
  switch (m_state.load()) {
    // Readable before the first writable event means the connection ended before the request could
    // go out.
    case stateConnecting:
      m_result = kResultClosed;
      emitDone();
      Stop();
      break;
    case stateAccepting: {
      const int32_t verdict = RecvHandshakeRequest(total);
      if (verdict < 0) {
        Stop();
      } else if (verdict == 0) {
        // Nothing received and the receive side ended: the peer left before sending a full
        // request. The exchange stops without a done signal.
        if (total == 0 && RecvEnded()) {
          m_result = kResultClosed;
          Stop();
        }
      } else {
        bool accept = true;
        fireWantAccept(this, accept);
        // The state is checked again because a listener may have stopped the object during
        // fireWantAccept.
        if (accept && m_state.load() == stateAccepting) {
          createSendMessage(false);
          m_state.store(stateAnswering);
          SendAsync(true);
        } else {
          Stop();
        }
      }
      break;
    }
    case stateAnswering:
      Stop();
      break;
    case stateRequesting: {
      // Nothing may come before the request is out.
      RecvToBuffer(getDataBuffer(false)->size() + 1, total);
      if (total > 0) {
        m_result = kResultBody;
        emitDone();
        Stop();
      } else if (RecvEnded()) {
        tryRestartConnection();
      }
      break;
    }
    case stateWaitingAnswer: {
      const int32_t verdict = RecvHandshakeAnswer(total);
      if (verdict > 0) {
        saveEndpoints();
        emitDone();
        Stop();
      } else if (verdict < 0) {
        // m_result already holds the reason that RecvHandshakeAnswer or ParseFixedPart set.
        emitDone();
        Stop();
      } else if (total == 0 && RecvEnded()) {
        tryRestartConnection();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

void HXZeroHandshakeSimple::OnError() {
  m_result = kResultSocketError;
  emitDone();
  Stop();
}

// The object closes its socket only silently; a close reported here comes from elsewhere (the
// loop ending closes every socket still open), and nobody waits for an answer any more.
void HXZeroHandshakeSimple::OnClose(HXZADataHandler*) { Stop(); }

void HXZeroHandshakeSimple::OnTimer(unsigned) {
  const int32_t state = m_state.load();
  // A timer that fires after Stop does nothing.
  if (state == stateStopped) return;
  // The accepting side ends an unfinished exchange as it ends an invalid one: without a signal.
  if (state != stateAccepting && state != stateAnswering) {
    m_result = kResultClosed;
    emitDone();
  }
  Stop();
}
