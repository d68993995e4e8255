// The stream handshake records and track sets: known records built and read back, every refusal
// of the formers, and readers walked over cut and lying records.

#include "core/streams/stream_handshake.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The conference layer keeps the role it reads from a request in its own stream client type.
#include "core/conference/conference_type.h"

namespace {

// Records from the formers are allocated with malloc and the caller owns them, so RecordPtr
// releases them with std::free rather than delete.
struct FreeRecord {
  void operator()(HX_ZeroHandshakeFixedPart* record) const { std::free(record); }
};
using RecordPtr = std::unique_ptr<HX_ZeroHandshakeFixedPart, FreeRecord>;

// Five distinct tracks given out of order: 255 comes before 5, so reading them back shows the list
// being sorted.
const uint8_t kDefaultTracks[] = {1, 2, 255, 5, 254};

// Builds the mask through the flag table. Tracks 1, 2 and 5 set bits 1, 2 and 5 of byte 0 (0x26).
// Tracks 254 and 255 set bits 6 and 7 of byte 31 (0xC0).
std::array<uint8_t, 32> DefaultMask() {
  std::array<uint8_t, 256> table{};
  EXPECT_TRUE(HX_SetFTracks(table.data(), kDefaultTracks, 5));
  std::array<uint8_t, 32> mask{};
  HX_SetMTracks(mask.data(), table.data());
  return mask;
}

RecordPtr Form(const char* name, int32_t type, const char* conf, const char* id, const char* peer,
               const uint8_t* mask) {
  // The record starts non-null, so the check below shows that the former writes null on a refusal
  // rather than leaving the pointer untouched.
  HX_ZeroHandshakeFixedPart* record = reinterpret_cast<HX_ZeroHandshakeFixedPart*>(1);
  const bool ok = HX_FormStreamHandshake(&record, name, type, conf, id, peer, mask);
  EXPECT_EQ(ok, record != nullptr);
  return RecordPtr(record);
}

// Counts 0 and 256 are refused, and so is a null list with any count but 255. With a null list and
// count 255, tracks 1-255 are set and entry 0 stays clear.
TEST(TrackSets, FlagTablesFromLists) {
  std::array<uint8_t, 256> table{};
  const uint8_t repeated[] = {1, 2, 2};
  const uint8_t with_zero[] = {1, 0};
  EXPECT_FALSE(HX_SetFTracks(table.data(), repeated, 3));
  EXPECT_FALSE(HX_SetFTracks(table.data(), with_zero, 2));
  EXPECT_FALSE(HX_SetFTracks(table.data(), kDefaultTracks, 0));
  EXPECT_FALSE(HX_SetFTracks(table.data(), kDefaultTracks, 256));
  EXPECT_FALSE(HX_SetFTracks(table.data(), nullptr, 5));
  ASSERT_TRUE(HX_SetFTracks(table.data(), nullptr, 255));
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(HX_NumberFTracks(table.data()), 255u);

  ASSERT_TRUE(HX_SetFTracks(table.data(), kDefaultTracks, 5));
  EXPECT_EQ(HX_NumberFTracks(table.data()), 5u);
  std::array<uint8_t, 256> list{};
  ASSERT_EQ(HX_GetTracks(list.data(), table.data()), 5u);
  // The list comes back ascending: 255 ends up after 254. The byte after the last track is 0
  // because the whole 256-byte list is cleared first.
  EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + 6),
            (std::vector<uint8_t>{1, 2, 5, 254, 255, 0}));
}

TEST(TrackSets, MasksCountCrossAndCompare) {
  const std::array<uint8_t, 32> mask = DefaultMask();
  EXPECT_EQ(mask[0], 0x26);   // tracks 1, 2, 5
  EXPECT_EQ(mask[31], 0xC0);  // tracks 254, 255
  EXPECT_EQ(HX_NumberMTracks(mask.data()), 5u);

  std::array<uint8_t, 32> only_zero{};
  only_zero[0] = 1;
  // Bit 0 of byte 0 stands for track 0, which is never counted or marked in the table.
  EXPECT_EQ(HX_NumberMTracks(only_zero.data()), 0u);
  std::array<uint8_t, 256> table{};
  EXPECT_EQ(HX_GetFTracks(table.data(), only_zero.data()), 0u);
  EXPECT_EQ(table[0], 0);

  ASSERT_EQ(HX_GetFTracks(table.data(), mask.data()), 5u);
  std::array<uint8_t, 32> back{};
  HX_SetMTracks(back.data(), table.data());
  EXPECT_TRUE(HX_CmpMTracks(back.data(), mask.data()));

  std::array<uint8_t, 32> other{};
  other[0] = 0x04 | 0x01;  // track 2 and the unused bit 0
  other[12] = 0x01;        // track 96
  std::array<uint8_t, 32> crossed = mask;
  // The default mask has bit 0 of byte 0 clear and has no track 96. That leaves only track 2
  // common to both masks, so the count is 1.
  EXPECT_EQ(HX_CrossingMTracks(crossed.data(), other.data()), 1u);
  EXPECT_FALSE(HX_CmpMTracks(crossed.data(), mask.data()));
  std::array<uint8_t, 256> t1{};
  std::array<uint8_t, 256> t2{};
  HX_GetFTracks(t1.data(), crossed.data());
  const uint8_t video[] = {2};
  HX_SetFTracks(t2.data(), video, 1);
  EXPECT_TRUE(HX_CmpFTracks(t1.data(), t2.data()));
}

TEST(StreamHandshake, KnownRequestOfASender) {
  const std::array<uint8_t, 32> mask = DefaultMask();
  // Body is role 0, then four length-prefixed NUL-ended texts ("cf", "s", "p", name "s"), then
  // count 5 and the 32-byte mask: 1 + 4 + 3 + 3 + 3 + 1 + 32 = 47.
  RecordPtr record = Form("s", HX_StreamClient_Sender, "cf", "s", "p", mask.data());
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->primary, "_HX_STREAMS_");
  EXPECT_EQ(record->Version(), 1);
  ASSERT_EQ(record->BodyLength(), 47u);
  EXPECT_TRUE(HX_CheckZeroHandshakeCksum(record.get()));
  // Offset 14 holds the track count 5; the mask starts right after it, at offset 15.
  const uint8_t expected_head[] = {0, 2, 'c', 'f', 0, 1, 's', 0, 1, 'p', 0, 1, 's', 0, 5};
  EXPECT_EQ(std::memcmp(record->Body(), expected_head, sizeof expected_head), 0);
  EXPECT_EQ(std::memcmp(record->Body() + 15, mask.data(), 32), 0);

  HX_StreamClient_Type type = 0;
  const char* conf = nullptr;
  const char* id = nullptr;
  const char* peer = nullptr;
  const char* name = nullptr;
  const uint8_t* read_mask = nullptr;
  ASSERT_TRUE(HX_GetStreamHandshakeFields(record.get(), type, conf, id, peer, name, read_mask));
  // Role byte 0 has bit 0 clear, so the reader reports 2.
  EXPECT_EQ(type, HX_StreamClient_Receiver);  // the accepting side receives from a sender
  EXPECT_STREQ(conf, "cf");
  EXPECT_STREQ(id, "s");
  EXPECT_STREQ(peer, "p");
  EXPECT_STREQ(name, "s");
  ASSERT_NE(read_mask, nullptr);
  EXPECT_TRUE(HX_CmpMTracks(read_mask, mask.data()));
}

TEST(StreamHandshake, RequestWithoutMaskAndOfAReceiver) {
  RecordPtr record = Form("r", HX_StreamClient_Receiver, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(record, nullptr);
  // The mask drops 32 bytes. The empty texts drop the four characters of "cf", "s" and "p" but
  // keep their length and NUL bytes, giving 11.
  EXPECT_EQ(record->BodyLength(), 47u - 32u - 4u);  // empty texts, no mask
  EXPECT_EQ(record->Body()[0], 1);
  int32_t type = 0;
  const char *conf, *id, *peer, *name;
  // Preset non-null so the check below proves the reader sets the mask to null for count 255.
  const uint8_t* mask = reinterpret_cast<const uint8_t*>(1);
  ASSERT_TRUE(HX_GetStreamHandshakeFields(record.get(), type, conf, id, peer, name, mask));
  EXPECT_EQ(type, HX_StreamClient_Sender);
  EXPECT_EQ(mask, nullptr);
  EXPECT_STREQ(conf, "");
  // With no mask, the last body byte is the track count, 255.
  EXPECT_EQ(record->Body()[record->BodyLength() - 1], 255);

  // A mask of every track travels as the count 255 without mask.
  std::array<uint8_t, 256> all{};
  ASSERT_TRUE(HX_SetFTracks(all.data(), nullptr, 255));
  std::array<uint8_t, 32> all_mask{};
  HX_SetMTracks(all_mask.data(), all.data());
  // A mask holding all 255 tracks is written as count 255 with no mask, so the reader again
  // returns a null mask.
  RecordPtr full = Form("r", HX_StreamClient_Receiver, "c", "i", "p", all_mask.data());
  ASSERT_NE(full, nullptr);
  ASSERT_TRUE(HX_GetStreamHandshakeFields(full.get(), type, conf, id, peer, name, mask));
  EXPECT_EQ(mask, nullptr);
}

// The name must be 1-255 bytes and non-null. Type must be 1 or 2. Each text may reach 255 bytes
// but not 256, since its length is one byte.
TEST(StreamHandshake, FormerRefusals) {
  const std::string long_text(256, 'x');
  const std::string longest(255, 'x');
  struct Case {
    const char* name;
    int32_t type;
    const char* conf;
    const char* id;
    const char* peer;
    bool ok;
  } cases[] = {
      {"n", 1, "c", "i", "p", true},
      {"", 1, "c", "i", "p", false},
      {nullptr, 1, "c", "i", "p", false},
      {long_text.c_str(), 1, "c", "i", "p", false},
      {longest.c_str(), 2, longest.c_str(), longest.c_str(), longest.c_str(), true},
      {"n", 0, "c", "i", "p", false},
      {"n", 3, "c", "i", "p", false},
      {"n", 1, long_text.c_str(), "i", "p", false},
      {"n", 1, "c", long_text.c_str(), "p", false},
      {"n", 1, "c", "i", long_text.c_str(), false},
  };
  for (const Case& c : cases) {
    RecordPtr record = Form(c.name, c.type, c.conf, c.id, c.peer, nullptr);
    // The message prints the name length and type so a failing row can be told apart.
    EXPECT_EQ(record != nullptr, c.ok) << (c.name ? std::strlen(c.name) : 0) << " type " << c.type;
  }
  HX_ZeroHandshakeFixedPart* record = nullptr;
  // A null output pointer is refused, while a response with no mask is formed.
  EXPECT_FALSE(HX_FormStreamHandshake(nullptr, "n", 1, "c", "i", "p", nullptr));
  EXPECT_TRUE(HX_FormStreamHandshakeResponse(&record, nullptr));
  std::free(record);
}

// Every cut of the body length makes the reader refuse, never read beyond what it announces.
TEST(StreamHandshake, ReaderRefusesCutAndLyingRecords) {
  const std::array<uint8_t, 32> mask = DefaultMask();
  RecordPtr good = Form("stream", HX_StreamClient_Sender, "conf", "stream", "peer", mask.data());
  ASSERT_NE(good, nullptr);
  // Here the full body is 1 + 6 + 8 + 6 + 8 + 1 + 32 = 62 bytes.
  const size_t full = good->BodyLength();
  int32_t type;
  const char *conf, *id, *peer, *name;
  const uint8_t* read_mask;
  for (size_t body = 1; body < full; ++body) {
    // A copy exactly as long as the head says, so the sanitizer sees any read beyond it.
    std::vector<uint8_t> bytes(20 + body);
    std::memcpy(bytes.data(), good.get(), bytes.size());
    auto* cut = reinterpret_cast<HX_ZeroHandshakeFixedPart*>(bytes.data());
    // The announced body lengths run from 0 to the full length minus 2. Each leaves some field
    // short, from the role byte through the last mask byte.
    cut->SetBodyLengthField(static_cast<uint32_t>(body - 1));
    EXPECT_FALSE(HX_GetStreamHandshakeFields(cut, type, conf, id, peer, name, read_mask)) << body;
  }
  std::vector<uint8_t> bytes(good->RecordLength());
  std::memcpy(bytes.data(), good.get(), bytes.size());
  auto* lying = reinterpret_cast<HX_ZeroHandshakeFixedPart*>(bytes.data());
  // With length 5, the NUL of "conf" is expected at body offset 7. That byte is the stream id's
  // length 6, so the reader refuses.
  lying->Body()[1] = 5;  // conference length beyond its NUL
  EXPECT_FALSE(HX_GetStreamHandshakeFields(lying, type, conf, id, peer, name, read_mask));
  // The good bytes are copied back so that only the version differs in the next case.
  std::memcpy(bytes.data(), good.get(), bytes.size());
  lying->SetVersion(0);
  EXPECT_FALSE(HX_GetStreamHandshakeFields(lying, type, conf, id, peer, name, read_mask));
  EXPECT_FALSE(HX_GetStreamHandshakeFields(nullptr, type, conf, id, peer, name, read_mask));
}

TEST(StreamHandshake, Responses) {
  const std::array<uint8_t, 32> mask = DefaultMask();
  HX_ZeroHandshakeFixedPart* raw = nullptr;
  ASSERT_TRUE(HX_FormStreamHandshakeResponse(&raw, mask.data()));
  RecordPtr with_mask(raw);
  // 54 bytes is the 20-byte head plus flag, count and 32 mask bytes. Without the mask, the
  // response is 22 bytes.
  EXPECT_EQ(with_mask->RecordLength(), 54u);
  EXPECT_EQ(with_mask->PackedWord() & 0xFFF8001Fu, 0x1080001u);
  ASSERT_TRUE(HX_FormStreamHandshakeResponse(&raw, nullptr));
  RecordPtr without(raw);
  EXPECT_EQ(without->RecordLength(), 22u);
  EXPECT_EQ(without->PackedWord() & 0xFFF8001Fu, 0x80001u);

  const uint8_t* read = nullptr;
  ASSERT_TRUE(HX_GetStreamHandshakeResponseFields(with_mask.get(), read));
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(HX_CmpMTracks(read, mask.data()));
  ASSERT_TRUE(HX_GetStreamHandshakeResponseFields(without.get(), read));
  EXPECT_EQ(read, nullptr);

  // Count 3 in a body of 2: refused. Flag bit clear, version 0, a one-byte body: refused.
  std::array<uint8_t, 22> bytes{};
  std::memcpy(bytes.data(), without.get(), 22);
  auto* record = reinterpret_cast<HX_ZeroHandshakeFixedPart*>(bytes.data());
  // Count 3 would need 32 mask bytes after it, but the body holds only 2.
  record->Body()[1] = 3;
  EXPECT_FALSE(HX_GetStreamHandshakeResponseFields(record, read));
  record->Body()[1] = 255;
  // 2 has bit 0 clear, which the reader demands in the first body byte.
  record->Body()[0] = 2;
  EXPECT_FALSE(HX_GetStreamHandshakeResponseFields(record, read));
  record->Body()[0] = 1;
  record->SetVersion(0);
  EXPECT_FALSE(HX_GetStreamHandshakeResponseFields(record, read));
  record->SetVersion(1);
  // A body of 0 bytes is below the 2 a response needs.
  record->SetBodyLengthField(0);
  EXPECT_FALSE(HX_GetStreamHandshakeResponseFields(record, read));
  EXPECT_FALSE(HX_GetStreamHandshakeResponseFields(nullptr, read));
}

TEST(StreamCksum, EveryTwoHundredThirtyFourthByte) {
  std::vector<uint8_t> bytes(500, 0);
  // With no bytes sampled, the sum is the starting 172.
  EXPECT_EQ(HX_StreamCksum(bytes.data(), 0), 172);
  bytes[0] = 10;
  bytes[1] = 99;    // not sampled
  bytes[234] = 80;  // 172 + 10 + 80 = 262 -> 6
  bytes[468] = 1;
  // Length 468 samples offsets 0 and 234 only: 172 + 10 + 80 = 262, and 262 mod 256 is 6. Length
  // 469 also takes offset 468, giving 7.
  EXPECT_EQ(HX_StreamCksum(bytes.data(), 468), 6);
  EXPECT_EQ(HX_StreamCksum(bytes.data(), 469), 7);
}

}  // namespace
