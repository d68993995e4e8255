// Relay bytes after a completed stream handshake, fed to the TCP receive handler's packet manager
// through a scripted socket, with and without a stream key. The first byte picks the key and the
// segment size; the rest arrives cut into segments. What the handler dispatches goes to a receive
// stream and a conference sender that read every byte they are given (so that a read past a frame
// shows under the sanitizers) and check the lengths. The stream's end must end the connection.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/conference/model/conference.h"
#include "core/media/video/recv_video_header.h"
#include "core/streams/stream_command.h"
#include "core/streams/stream_frame_head.h"
#include "core/streams/tcp_stream_handlers.h"
#include "core/streams/receiver_base.h"
#include "core/streams/sender_base.h"
#include "core/transport/scripted_socket_test_util.h"
#include "core/wire/media_format.h"

namespace {

// Reads every byte it is given.
unsigned Touch(const uint8_t* bytes, size_t size) {
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) sum += bytes[i];
  return sum;
}

class TouchingReceiver : public HX_ReceiverBase {
 public:
  TouchingReceiver() : HX_ReceiverBase("peer", "me") {}
  void AudioFrameReceived(const uint8_t* frame, size_t size) override {
    sum += Touch(frame, size);
  }
  void OnVideoFrameAssembled(const uint8_t* frame, size_t size, int,
                             const HX_RecvNhpVideoHeader*, bool, bool&) override {
    sum += Touch(frame, size);
  }
  bool ProcessRecvDataPacket(const uint8_t* bytes, uint16_t size) override {
    sum += Touch(bytes, size);
    return true;
  }
  bool ProcessCommand(const HX_MiscCommand& command) override {
    if (command.DataLength() > HX_MiscCommandMaxData) std::abort();
    return (command.code & 1) != 0;
  }
  void afterFrameReceived(int count) override {
    if (count != 1) std::abort();
  }

  unsigned sum = 0;
};

// The conference's send stream: the sender-control frames run through its real command manager;
// what comes out of it is read and kept from the (absent) hardware and net handler.
class TouchingSender : public HX_SenderBase {
 public:
  bool AddCommand(const HX_MiscCommand& command, bool) override {
    sum += Touch(command.Bytes(), command.CommandSize());
    return true;
  }
  bool ProcessForceKeyFrame() override { return true; }
  bool ProcessControlBandCommand(const HX_MiscCommand& command) override {
    sum += Touch(command.Bytes(), command.CommandSize());
    return true;
  }

  unsigned sum = 0;
};

// One conference with its sender for every input, held by a shared pointer as streams expect.
HX_Conference& Conference() {
  static const auto* conference = [] {
    auto* c = new std::shared_ptr<HX_Conference>(
        std::make_shared<HX_Conference>(nullptr, 1, ::conference::DefaultParams()));
    (*c)->setSender(std::make_shared<TouchingSender>());
    return c;
  }();
  return **conference;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 300000) return 0;
  const bool keyed = (data[0] & 1) != 0;
  const size_t segment = 1 + (data[0] >> 1) * 97;
  TouchingReceiver stream;
  stream.SetStreamCapabilites(nullptr, &Conference(), "peer", "me");
  auto* owned = new HX_ReceiverTCP();
  stream.setConnectionHandler(owned);
  HX_ReceiverTCP& handler = *owned;
  handler.startConnection(keyed ? "00112233445566778899aabbccddeeff" : "");
  hx::testing::ScriptedSocket socket;
  socket.ArriveInSegments(std::vector<uint8_t>(data + 1, data + size), segment);
  socket.EndStream();
  // Every segment is read by one notification; the end of the stream then breaks the connection.
  for (size_t round = 0; round < size + 2; ++round) {
    const int32_t result = handler.packetManager().OnReadyRecvImp(&socket, &socket);
    if (result == HXZADataManager::done) return 0;
    if (result != HXZADataManager::keepGoing) std::abort();
  }
  std::abort();
}
