// TLS records over the simulated TCP: exactly one record per read however TCP cuts it, header
// checks before any payload byte is taken, time-outs, and sends.
#include "tests/integration/tls_sim_fixture.h"

namespace quilvane::test {
namespace {

using host::net::kSimMillisecond;
using host::net::kSimSecond;

class TlsRecordLayer : public TlsSimFixture {};

// All rows share one connection and their answers are queued before it opens, so the reads must
// follow row order. A read that took one byte too many or too few would also spoil the rows after
// it.
TEST_F(TlsRecordLayer, RecordsOfEverySizeAndCutAreReadWhole) {
  struct Case {
    const char *Name;
    std::string Record;
    std::vector<size_t> Segments;
  };
  // The cuts fall at awkward places. A first segment of 4 ends between the two length bytes of the
  // 5-byte header, and the next 2 bytes carry the second length byte with the first payload byte.
  // Length 0x4001 is one above 16384, and 0xFFFF is the most the two-byte field can say; both are
  // expected to be read whole, so this layer must not cap the length.
  const Case kCases[] = {
      {"no payload", DataRecord(""), {}},
      {"3000 bytes in three pieces", DataRecord(std::string(3000, 'p')), {5, 1000}},
      {"one byte per segment", HandshakeRecord("hello there"), {1}},
      {"header split inside the length", DataRecord(std::string(700, 'q')), {4, 2, 100}},
      {"length 0x4001", HandshakeRecord(std::string(0x4001, 'L')), {}},
      {"length 0xFFFF", HandshakeRecord(std::string(0xFFFF, 'M')), {1500}},
      {"TLS 1.0 record version", TlsRecord(TLS_CONTENT_TYPE_ALERT, "\1\0", 1), {}},
  };
  auto &Peer = Sim().Accept();
  for (const Case &C : kCases) Peer.Respond(C.Record, C.Segments);
  Connect();
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    std::string Got;
    // Stop at a failed read, since the position in the stream is then unknown and later rows would
    // mean nothing.
    ASSERT_EQ(ReadRecord(&Got), EFI_SUCCESS);
    EXPECT_EQ(Got, C.Record);
  }
}

TEST_F(TlsRecordLayer, RecordsSharingASegmentAreReadOneAtATime) {
  const std::string First = DataRecord("first");
  const std::string Second = AlertRecord(1, 0);
  // The third record is never read. It keeps bytes waiting behind the second, so that read too
  // could take more than its own record.
  Sim().Accept().Respond(First + Second + DataRecord("third"));
  Connect();
  std::string Got;
  ASSERT_EQ(ReadRecord(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, First);
  ASSERT_EQ(ReadRecord(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, Second);
}

TEST_F(TlsRecordLayer, BadHeadersAreRefusedBeforeAnyPayloadIsTaken) {
  struct Case {
    const char *Name;
    std::string Header;
  };
  // Each row spoils one header field and keeps the others valid. Types 19 and 24 lie just outside
  // the valid 20 to 23, and minor versions 0 and 4 just outside 1 to 3.
  const Case kCases[] = {
      {"content type 24", std::string("\x18\x03\x03\x00\x04", 5)},
      {"content type 19", std::string("\x13\x03\x03\x00\x04", 5)},
      {"major version 2", std::string("\x17\x02\x03\x00\x04", 5)},
      {"minor version 0", std::string("\x17\x03\x00\x00\x04", 5)},
      {"minor version 4", std::string("\x16\x03\x04\x00\x04", 5)},
  };
  // Each bad header announces four payload bytes; a record follows it instead.
  const std::string Next = DataRecord("");
  auto &Peer = Sim().Accept();
  // Next is a bare 5-byte header. If the four announced bytes were consumed, only its last byte
  // would be left and the read after the refusal could not match.
  for (const Case &C : kCases) Peer.Respond(C.Header + Next);
  Connect();
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    std::string Got;
    EXPECT_EQ(ReadRecord(&Got), EFI_PROTOCOL_ERROR);
    // Nothing after the header was taken: the record behind it is read whole.
    ASSERT_EQ(ReadRecord(&Got), EFI_SUCCESS);
    EXPECT_EQ(Got, Next);
  }
}

TEST_F(TlsRecordLayer, ASignalledTimeoutCancelsTheReceiveAndLosesNothing) {
  const std::string Record = DataRecord("kept");
  // The record comes only once the clock has moved on: an interrupt could otherwise complete
  // the receive before the time-out is looked at, and that read would rightly succeed.
  Sim().Accept().Stall(kSimSecond).Respond(Record);
  Connect();
  EFI_EVENT Timer = NewTimer();
  // Signalling the event by hand makes the time-out already due when the read starts, without
  // moving the clock.
  ASSERT_EQ(gBS->SignalEvent(Timer), EFI_SUCCESS);
  std::string Got;
  EXPECT_EQ(ReadRecord(&Got, Timer), EFI_TIMEOUT);
  // The cancelled receive must not leave its completion flag set, as the same instance reads again
  // below.
  EXPECT_FALSE(Instance->TlsReceiveDone);
  // Without a time-out the same record comes whole afterwards.
  ASSERT_EQ(ReadRecord(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, Record);
}

TEST_F(TlsRecordLayer, TimeoutDuringAStalledPayload) {
  const std::string Record = DataRecord(std::string(100, 's'));
  // The first 20 bytes are the 5-byte header and 15 of the 100 payload bytes, so the time-out
  // strikes with the length already known.
  Sim().Accept().Respond(Record.substr(0, 20)).Stall(10 * kSimSecond).Respond(Record.substr(20));
  Connect();
  EFI_EVENT Timer = NewTimer();
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 1 * kSimSecond), EFI_SUCCESS);
  std::string Got;
  EXPECT_EQ(ReadRecord(&Got, Timer), EFI_TIMEOUT);
}

TEST_F(TlsRecordLayer, WithoutATimeoutAStallIsWaitedOut) {
  const std::string Record = DataRecord(std::string(100, 's'));
  // Here the cut comes after 3 bytes, before the length field, so the long wait falls inside the
  // header.
  Sim().Accept().Respond(Record.substr(0, 3)).Stall(120 * kSimSecond).Respond(Record.substr(3));
  Connect();
  std::string Got;
  ASSERT_EQ(ReadRecord(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, Record);
}

TEST_F(TlsRecordLayer, ConnectionEndingInsideARecordFails) {
  // The record is 14 bytes long. Nine of them arrive, the header and "trun", and the close comes
  // with five payload bytes still owed.
  Sim().Accept().Respond(DataRecord("truncated").substr(0, 9)).Fin();
  Connect();
  std::string Got;
  EXPECT_EQ(ReadRecord(&Got), EFI_CONNECTION_FIN);
  EXPECT_EQ(ReadRecord(&Got), EFI_CONNECTION_FIN);  // and nothing is left half-done
}

TEST_F(TlsRecordLayer, SendCarriesEverySegmentInOrder) {
  // Taking three bytes at a time, the peer needs several polls for the ten bytes, and its portions
  // do not follow the segment ends at 3, 8 and 10.
  auto &Peer = Sim().Accept().TakePerPoll(3);
  Connect();
  LIST_ENTRY *List = static_cast<LIST_ENTRY *>(AllocatePool(sizeof(LIST_ENTRY)));
  InitializeListHead(List);
  for (const char *Text : {"abc", "defgh", "ij"}) {
    NetBuffer *Part = NetBufferAllocate(static_cast<UINT32>(strlen(Text)));
    // The length comes from strlen, so no terminating zero gets in between the joined texts.
    CopyMem(NetBufferReserveTail(Part, static_cast<UINT32>(strlen(Text))), Text, strlen(Text));
    InsertTailList(List, &Part->Link);
  }
  NetBuffer *Joined = NetBufferJoinList(List, List);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(TlsTcpSend(Instance, Joined), EFI_SUCCESS);
  // Sending does not use up the caller's buffer: it is released here, after the send has returned.
  NetBufferRelease(Joined);
  EXPECT_EQ(Peer.Sent(), "abcdefghij");
  EXPECT_FALSE(Instance->TlsSendDone);
}

// The instance is never connected here, so the refusals must not depend on a session. Each call
// leaves out one required argument.
TEST_F(TlsRecordLayer, NullArgumentsAreRefused) {
  UINT8 *Record = nullptr;
  UINT32 Length = 0;
  EXPECT_EQ(ReadTlsRecordFlat(nullptr, &Record, &Length, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadTlsRecordFlat(Instance, nullptr, &Length, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadTlsRecordFlat(Instance, &Record, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TlsTcpSend(Instance, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace quilvane::test
