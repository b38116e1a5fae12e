/*
 * Exercises segmented network buffers through their calls and by reading their fields directly:
 * reserving room at the tail, joining a list, copying out, listing fragments and dropping
 * references. Two helpers make filled buffers and lists of them, and a third flattens a buffer's
 * segments into one string for comparison. A successful join takes over the list, so releasing the
 * joined buffer also frees the listed ones and the head. A failed join leaves the list with the
 * test, which destroys it or joins it again.
 */
#include "tls/net_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/list.h"
#include "common/memory.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

using NetBufferTest = HostTest;

// Room is spare capacity behind the bytes: Filled("xyz", 2) allocates 5 and reserves 3, so two
// more could be reserved. Without bytes the reservation is skipped and TotalLength stays 0; with
// no room either, an allocation of length 0 has to succeed. The caller owns the result.
NetBuffer *Filled(const std::string &Bytes, UINT32 Room = 0) {
  NetBuffer *Buffer = NetBufferAllocate(static_cast<UINT32>(Bytes.size()) + Room);
  EXPECT_NE(Buffer, nullptr);
  if (!Bytes.empty()) {
    UINT8 *At = NetBufferReserveTail(Buffer, static_cast<UINT32>(Bytes.size()));
    EXPECT_NE(At, nullptr);
    std::memcpy(At, Bytes.data(), Bytes.size());
  }
  return Buffer;
}

// Flattens the segments, so data can be compared without regard to where one segment ends and the
// next begins.
std::string Contents(NetBuffer *Buffer) {
  std::string Out(Buffer->TotalLength, '\0');
  EXPECT_EQ(NetBufferCopyOut(Buffer, Buffer->TotalLength, reinterpret_cast<UINT8 *>(Out.data())),
            Buffer->TotalLength);
  return Out;
}

// A pool list head with buffers of the given contents on it, in order.
LIST_ENTRY *ListOf(const std::vector<std::string> &Parts) {
  // The head comes from the pool because releasing a buffer joined from the list frees the head
  // along with the buffers.
  LIST_ENTRY *Head = static_cast<LIST_ENTRY *>(AllocatePool(sizeof(LIST_ENTRY)));
  InitializeListHead(Head);
  for (const std::string &Part : Parts) InsertTailList(Head, &Filled(Part)->Link);
  return Head;
}

TEST_F(NetBufferTest, AllocateGivesAnEmptyBufferWithRoomAtItsTail) {
  NetBuffer *Buffer = NetBufferAllocate(5);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(std::memcmp(&Buffer->Signature, "nbuf", 4), 0);
  EXPECT_EQ(std::memcmp(&Buffer->Vector->Signature, "nvec", 4), 0);
  EXPECT_EQ(Buffer->RefCount, 1);
  EXPECT_EQ(Buffer->Vector->RefCount, 1);
  // A link that points at itself both ways is on no list.
  EXPECT_EQ(Buffer->Link.ForwardLink, &Buffer->Link);
  EXPECT_EQ(Buffer->Link.BackLink, &Buffer->Link);
  // The buffer's total counts data, the vector's counts storage, hence 0 against 5.
  EXPECT_EQ(Buffer->TotalLength, 0u);
  EXPECT_EQ(Buffer->Vector->TotalLength, 5u);

  UINT8 *Storage = Buffer->Vector->Blocks[0].Data;
  EXPECT_EQ(NetBufferReserveTail(Buffer, 5), Storage);
  EXPECT_EQ(Buffer->TotalLength, 5u);
  // A copy by value, so that the comparison after the refused call can reveal a moved pointer or
  // length.
  const NetBufferSegment Before = Buffer->Segments[0];
  EXPECT_EQ(NetBufferReserveTail(Buffer, 1), nullptr);
  EXPECT_EQ(Buffer->TotalLength, 5u) << "a refused reservation changes nothing";
  EXPECT_EQ(std::memcmp(&Before, &Buffer->Segments[0], sizeof(Before)), 0);
  NetBufferRelease(Buffer);
}

TEST_F(NetBufferTest, ReservationsFollowEachOtherAndMoveToARoomySegment) {
  NetBuffer *Buffer = NetBufferAllocate(10);
  UINT8 *First = NetBufferReserveTail(Buffer, 3);
  EXPECT_EQ(NetBufferReserveTail(Buffer, 4), First + 3);
  // 3 + 4 of the 10 bytes are taken, so 4 more are refused while the 3 that remain still fit at
  // offset 7. A reservation of 0 on the full buffer gives its end, not null.
  EXPECT_EQ(NetBufferReserveTail(Buffer, 4), nullptr);
  EXPECT_EQ(NetBufferReserveTail(Buffer, 3), First + 7);
  EXPECT_EQ(NetBufferReserveTail(Buffer, 0), First + 10);
  NetBufferRelease(Buffer);

  // A full first segment and an empty second one over storage the test owns.
  UINT8 Storage[8] = {'a', 'b', 'c', 'd'};
  Buffer = NetBufferAllocateRecord(2, 2);
  ASSERT_NE(Buffer, nullptr);
  // The storage is a local array, so the release function set here leaves it alone.
  Buffer->Vector->ReleaseFunction = [](VOID *) {};
  // The first pointer pair bounds a segment's room and the second its data. Here the data ends
  // where the room ends, so nothing fits; the next segment has four bytes of room and no data.
  // TotalLength is set by hand to match.
  Buffer->Segments[0] = {Storage, Storage + 4, Storage, Storage + 4, 4};
  Buffer->Segments[1] = {Storage + 4, Storage + 8, Storage + 4, Storage + 4, 0};
  Buffer->TotalLength = 4;
  EXPECT_EQ(NetBufferReserveTail(Buffer, 2), Storage + 4);
  EXPECT_EQ(NetBufferReserveTail(Buffer, 2), Storage + 6);
  EXPECT_EQ(NetBufferReserveTail(Buffer, 1), nullptr);
  EXPECT_EQ(Buffer->TotalLength, 8u);
  UINT32 Index = 9;
  EXPECT_EQ(NetBufferByteAt(Buffer, 3, &Index), Storage + 3);
  EXPECT_EQ(Index, 0u);
  // An offset on the boundary belongs to the later segment: byte 3 is the last of segment 0, byte
  // 4 the first of segment 1.
  EXPECT_EQ(NetBufferByteAt(Buffer, 4, &Index), Storage + 4);
  EXPECT_EQ(Index, 1u);
  NetBufferRelease(Buffer);
}

TEST_F(NetBufferTest, JoinDescribesTheListedDataWithoutCopying) {
  std::string Header = "\x17\x03\x03\x01\x2c";
  std::string Payload(300, '\0');
  // Neighbouring bytes differ in this pattern, so data copied from a shifted position would not
  // compare equal.
  for (size_t I = 0; I < Payload.size(); I++) Payload[I] = static_cast<char>(I * 7);
  LIST_ENTRY *Head = ListOf({"", Header, "", Payload});
  NetBuffer *Joined = NetBufferJoinList(Head, Head);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Joined->SegmentCount, 2u) << "empty buffers add no segment";
  EXPECT_EQ(Joined->TotalLength, 305u);
  EXPECT_EQ(Joined->Vector->TotalLength, 305u);
  EXPECT_EQ(Contents(Joined), Header + Payload);

  // Two steps forward, because the first buffer on the list is an empty one.
  NetBuffer *HeaderBuffer = BASE_CR(Head->ForwardLink->ForwardLink, NetBuffer, Link);
  EXPECT_EQ(Joined->Segments[0].DataStart, HeaderBuffer->Segments[0].DataStart) << "no copy";

  UINT32 Index = 9;
  EXPECT_EQ(NetBufferByteAt(Joined, 4, &Index), Joined->Segments[0].DataStart + 4);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(*NetBufferByteAt(Joined, 5, &Index), static_cast<UINT8>(Payload[0]));
  EXPECT_EQ(Index, 1u);
  // The index is optional. Offset 304 is the last byte of 5 + 300, and 305 is already past the
  // end.
  EXPECT_EQ(*NetBufferByteAt(Joined, 304, nullptr), static_cast<UINT8>(Payload[299]));
  EXPECT_EQ(NetBufferByteAt(Joined, 305, &Index), nullptr);
  EXPECT_EQ(NetBufferReserveTail(Joined, 1), nullptr) << "joined segments have no room";

  UINT8 Out[400];
  EXPECT_EQ(NetBufferCopyOut(Joined, 7, Out), 7u) << "ends inside the second segment";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Out), 7), Header + Payload.substr(0, 2));
  EXPECT_EQ(NetBufferCopyOut(Joined, 3, Out), 3u);
  EXPECT_EQ(NetBufferCopyOut(Joined, 400, Out), 305u) << "no more than the data";
  EXPECT_EQ(NetBufferCopyOut(Joined, 0, Out), 0u);
  NetBufferRelease(Joined);  // releases the listed buffers and frees the head too
}

TEST_F(NetBufferTest, JoinOfAListWithoutDataGivesNothing) {
  LIST_ENTRY *Head = ListOf({});
  // No joined buffer exists to take over the list, so the test destroys it itself.
  EXPECT_EQ(NetBufferJoinList(Head, Head), nullptr);
  NetBufferListDestroy(Head);
  Head = ListOf({"", ""});
  EXPECT_EQ(NetBufferJoinList(Head, Head), nullptr);
  NetBufferListDestroy(Head);

  NetBuffer *Empty = NetBufferAllocate(4);
  UINT8 Out[4];
  EXPECT_EQ(NetBufferCopyOut(Empty, 4, Out), 0u);
  EXPECT_EQ(NetBufferByteAt(Empty, 0, nullptr), nullptr);
  NetBufferRelease(Empty);
  EXPECT_EQ(NetBufferAllocateRecord(1, 0), nullptr);
}

TEST_F(NetBufferTest, FragmentsListTheNonEmptySegments) {
  LIST_ENTRY *Head = ListOf({"ab", "", "cde", "f"});
  NetBuffer *Joined = NetBufferJoinList(Head, Head);
  ASSERT_NE(Joined, nullptr);
  NetFragment Table[3] = {};
  // Count carries the table's capacity in and the number of fragments out. Three segments hold
  // data, so 2 is too small and 3 fits exactly.
  UINT32 Count = 2;
  EXPECT_EQ(NetBufferToFragments(Joined, Table, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 2u) << "the count is left as it was";
  Count = 3;
  ASSERT_EQ(NetBufferToFragments(Joined, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  std::string Seen;
  for (const NetFragment &F : Table)
    Seen += std::string(reinterpret_cast<char *>(F.Data), F.Length) + "|";
  EXPECT_EQ(Seen, "ab|cde|f|");
  EXPECT_EQ(NetBufferToFragments(Joined, nullptr, &Count), EFI_INVALID_PARAMETER);
  NetBufferRelease(Joined);

  // The two spare bytes must not show up in the fragment: its length is 3, not 5.
  NetBuffer *One = Filled("xyz", 2);
  Count = 1;
  ASSERT_EQ(NetBufferToFragments(One, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Table[0].Length, 3u);
  EXPECT_EQ(Table[0].Data, One->Segments[0].DataStart);
  NetBufferRelease(One);
}

std::vector<VOID *> *gFreed = nullptr;
EFI_FREE_POOL gHostFreePool = nullptr;

// Replaces FreePool in the boot services table. The table holds plain function pointers, so the
// list to record into and the real function are passed through globals; gHostFreePool must be set
// before this is installed.
EFI_STATUS EFIAPI RecordingFreePool(VOID *Buffer) {
  if (gFreed != nullptr) gFreed->push_back(Buffer);
  return gHostFreePool(Buffer);
}

TEST_F(NetBufferTest, ReleasingAJoinedBufferFreesInOrder) {
  LIST_ENTRY *Head = ListOf({"hdr", "payload"});
  NetBuffer *A = BASE_CR(Head->ForwardLink, NetBuffer, Link);
  NetBuffer *B = BASE_CR(Head->ForwardLink->ForwardLink, NetBuffer, Link);
  NetBuffer *Joined = NetBufferJoinList(Head, Head);
  ASSERT_NE(Joined, nullptr);
  // The pointers are gathered before the release, since the records they are read from are gone
  // afterwards.
  const std::vector<VOID *> Want = {A->Vector->Blocks[0].Data,
                                    A->Vector,
                                    A,
                                    B->Vector->Blocks[0].Data,
                                    B->Vector,
                                    B,
                                    Head,
                                    Joined->Vector,
                                    Joined};

  std::vector<VOID *> Freed;
  gFreed = &Freed;
  gHostFreePool = gBS->FreePool;
  gBS->FreePool = RecordingFreePool;
  NetBufferRelease(Joined);
  gBS->FreePool = gHostFreePool;
  // Freed is a local, so the global must not keep pointing at it once the test ends.
  gFreed = nullptr;
  EXPECT_EQ(Freed, Want);
}

TEST_F(NetBufferTest, SharedReferencesKeepTheStorage) {
  NetBuffer *Buffer = Filled("data");
  Buffer->RefCount++;
  // Record and vector are counted separately, and both stand at 2 now. The two releases below use
  // up the record's references, but only the freeing of the record gives up one of the vector's.
  Buffer->Vector->RefCount++;
  NetBufferRelease(Buffer);
  EXPECT_EQ(Contents(Buffer), "data") << "one reference is left";
  // Saved now, because the next release frees the record that holds this pointer.
  NetBlockVector *Vector = Buffer->Vector;
  NetBufferRelease(Buffer);  // frees the record; the vector keeps one reference
  EXPECT_EQ(Vector->RefCount, 1);
  NetBlockVectorRelease(Vector);
}

TEST_F(NetBufferTest, RefusedAllocationsLeaveNothingBehind) {
  // Failing the first, second and third allocation in turn makes the call undo whatever it had
  // already obtained. Setting 0 afterwards switches the failure off.
  for (uint64_t N = 1; N <= 3; N++) {
    HostPool().FailNthAllocation(N);
    EXPECT_EQ(NetBufferAllocate(16), nullptr) << N;
    HostPool().FailNthAllocation(0);
    EXPECT_EQ(HostPool().OutstandingCount(), 0u) << N;
  }
  LIST_ENTRY *Head = ListOf({"ab", "cd"});
  // The list itself is outstanding memory, so failed joins are measured against this count and not
  // against 0.
  const uint64_t Listed = HostPool().OutstandingCount();
  for (uint64_t N = 1; N <= 3; N++) {  // the table, the record, its vector
    HostPool().FailNthAllocation(N);
    EXPECT_EQ(NetBufferJoinList(Head, Head), nullptr) << N;
    HostPool().FailNthAllocation(0);
    EXPECT_EQ(HostPool().OutstandingCount(), Listed) << N;
  }
  // After three failed joins the same list still joins with its data intact.
  NetBuffer *Joined = NetBufferJoinList(Head, Head);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Contents(Joined), "abcd");
  NetBufferRelease(Joined);
}

}  // namespace
}  // namespace quilvane::test
