// What TlsTcpSend hands TCP: only the segments that hold data, in order.
#include <vector>

#include "tests/integration/tls_sim_fixture.h"

namespace quilvane::test {
namespace {

EFI_TCP4_TRANSMIT gPlatformTransmit = nullptr;
std::vector<std::vector<UINT32>> gFragmentsSeen;  // fragment lengths of each Transmit

// Notes the fragment lengths of one Transmit, then forwards the token unchanged, so the peer still
// receives the bytes. gPlatformTransmit must hold the real function before this one is installed,
// since the call goes through it without a check.
EFI_STATUS EFIAPI RecordingTransmit(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  const EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  std::vector<UINT32> Lengths;
  for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
    Lengths.push_back(Tx->FragmentTable[I].FragmentLength);
  }
  gFragmentsSeen.push_back(Lengths);
  return gPlatformTransmit(This, Token);
}

class TlsSendSegments : public TlsSimFixture {};

TEST_F(TlsSendSegments, SendHandsTcpOnlyTheSegmentsWithData) {
  auto &Peer = Sim().Accept();
  Connect();
  // Two segments over one block: the first empty, the second holding "payload".
  NetBuffer *Buffer = NetBufferAllocateRecord(1, 2);
  ASSERT_NE(Buffer, nullptr);
  UINT8 *Storage = static_cast<UINT8 *>(AllocatePool(7));
  ASSERT_NE(Storage, nullptr);
  CopyMem(Storage, "payload", 7);
  Buffer->Vector->Blocks[0] = {7, Storage};
  Buffer->Vector->TotalLength = 7;
  NetBufferSegment &Data = Buffer->Segments[1];
  Data.BlockStart = Data.DataStart = Storage;
  Data.BlockEnd = Data.DataEnd = Storage + 7;
  Data.DataLength = 7;
  Buffer->TotalLength = 7;

  gFragmentsSeen.clear();
  // Saved before the swap and put back right after the send. The EXPECT between them does not
  // leave the test when it fails, so the protocol gets its own Transmit back either way.
  gPlatformTransmit = Instance->Tcp4Protocol->Transmit;
  Instance->Tcp4Protocol->Transmit = RecordingTransmit;
  EXPECT_EQ(TlsTcpSend(Instance, Buffer), EFI_SUCCESS);
  Instance->Tcp4Protocol->Transmit = gPlatformTransmit;
  NetBufferRelease(Buffer);

  // One Transmit with one fragment of 7 bytes; passing the empty segment on as well would give
  // {{0, 7}}.
  EXPECT_EQ(gFragmentsSeen, (std::vector<std::vector<UINT32>>{{7}}));
  EXPECT_EQ(Peer.Sent(), "payload");
}

}  // namespace
}  // namespace quilvane::test
