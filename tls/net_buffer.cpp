/*
 * Holds network data in reference-counted buffers: a record whose segments mark the used part of
 * each memory block, and a vector that decides how the blocks are freed. Data is added by
 * reserving room at the tail, and read by offset, by copying, or as a table of fragments. Joining
 * a list makes a new buffer over the same bytes without copying, so its vector destroys the source
 * list where another would free its own blocks.
 */
#include "tls/net_buffer.h"

#include "common/list.h"
#include "common/memory.h"

namespace {

// Bytes still free behind the data. The cast fits because block lengths are themselves 32-bit.
UINT32 RoomAtTail(const NetBufferSegment *Segment) {
  return static_cast<UINT32>(Segment->BlockEnd - Segment->DataEnd);
}

}  // namespace

// Makes the record and its vector, each with one reference, but no storage; the caller fills in
// blocks and segments. Zeroed memory means all lengths are 0 and there is no release function. A
// segment count of 0 gives null.
NetBuffer *NetBufferAllocateRecord(UINT32 BlockCount, UINT32 SegmentCount) {
  if (SegmentCount == 0) return nullptr;

  UINTN BufferSize =
      offsetof(NetBuffer, Segments) + static_cast<UINTN>(SegmentCount) * sizeof(NetBufferSegment);
  NetBuffer *Buffer = static_cast<NetBuffer *>(AllocateZeroPool(BufferSize));
  if (Buffer == nullptr) return nullptr;
  Buffer->Signature = NET_BUFFER_SIGNATURE;
  Buffer->RefCount = 1;
  Buffer->SegmentCount = SegmentCount;
  InitializeListHead(&Buffer->Link);

  UINTN VectorSize =
      offsetof(NetBlockVector, Blocks) + static_cast<UINTN>(BlockCount) * sizeof(NetStorageBlock);
  NetBlockVector *Vector = static_cast<NetBlockVector *>(AllocateZeroPool(VectorSize));
  if (Vector == nullptr) {
    FreePool(Buffer);
    return nullptr;
  }
  Vector->Signature = NET_BLOCK_VECTOR_SIGNATURE;
  Vector->RefCount = 1;
  Vector->BlockCount = BlockCount;
  Buffer->Vector = Vector;
  return Buffer;
}

NetBuffer *NetBufferAllocate(UINT32 Length) {
  NetBuffer *Buffer = NetBufferAllocateRecord(1, 1);
  if (Buffer == nullptr) return nullptr;
  UINT8 *Storage = static_cast<UINT8 *>(AllocatePool(Length));
  // The two parts are freed directly: NetBufferRelease would go on to free the block, whose
  // pointer is still null here.
  if (Storage == nullptr) {
    FreePool(Buffer->Vector);
    FreePool(Buffer);
    return nullptr;
  }
  Buffer->Vector->TotalLength = Length;
  Buffer->Vector->Blocks[0].Length = Length;
  Buffer->Vector->Blocks[0].Data = Storage;

  NetBufferSegment *Segment = &Buffer->Segments[0];
  // Data start and end coincide, so the buffer is empty and all Length bytes count as room at the
  // tail. The storage itself is not cleared.
  Segment->BlockStart = Storage;
  Segment->DataStart = Storage;
  Segment->DataEnd = Storage;
  Segment->BlockEnd = Storage + Length;
  Segment->DataLength = 0;
  return Buffer;
}

// Finds the byte by adding up segment lengths. With segments of 3 and 5 bytes, offset 4 passes the
// first 3 and gives byte 1 of segment 1. Empty segments are stepped over, and Index is written
// only on success.
UINT8 *NetBufferByteAt(NetBuffer *Buffer, UINT32 Offset, UINT32 *Index) {
  if (Buffer == nullptr || Offset >= Buffer->TotalLength || Buffer->SegmentCount == 0) {
    return nullptr;
  }
  UINT64 Passed = 0;
  for (UINT32 I = 0; I < Buffer->SegmentCount; I++) {
    NetBufferSegment *Segment = Buffer->Segments + I;
    if (Passed + Segment->DataLength > Offset) {
      if (Index != nullptr) *Index = I;
      return Segment->DataStart + (Offset - Passed);
    }
    Passed += Segment->DataLength;
  }
  return nullptr;
}

// Lengthens the data by Length and returns where the new bytes begin; the caller must fill them.
// They lie in one segment, so the call fails if no single candidate has room, even when two
// together would.
UINT8 *NetBufferReserveTail(NetBuffer *Buffer, UINT32 Length) {
  if (Buffer == nullptr || Buffer->SegmentCount == 0) return nullptr;
  // Comparing against the maximum minus Length avoids the addition that could itself overflow.
  if (Buffer->TotalLength > ~static_cast<UINT32>(0) - Length) return nullptr;

  UINT32 Index = 0;
  if (Buffer->TotalLength != 0) {
    if (NetBufferByteAt(Buffer, Buffer->TotalLength - 1, &Index) == nullptr) return nullptr;
    // Only the segment right after the last one with data is tried. With 4 bytes free and 10
    // wanted, those 4 stay unused and the data keeps its order.
    if (RoomAtTail(Buffer->Segments + Index) < Length && Index + 1 < Buffer->SegmentCount) {
      Index++;
    }
  }
  NetBufferSegment *Segment = Buffer->Segments + Index;
  if (RoomAtTail(Segment) < Length) return nullptr;

  UINT8 *Reserved = Segment->DataEnd;
  Segment->DataEnd += Length;
  Segment->DataLength += Length;
  Buffer->TotalLength += Length;
  return Reserved;
}

UINT32 NetBufferCopyOut(NetBuffer *Buffer, UINT32 Length, UINT8 *Destination) {
  if (Buffer == nullptr || Destination == nullptr) return 0;
  if (Length == 0 || Buffer->TotalLength == 0) return 0;

  // Copies at most what is there, from the first byte on; the return value tells how much. With
  // segments of 3 and 5 bytes and a Length of 6, it takes 3 and 3.
  UINT32 Wanted = Length < Buffer->TotalLength ? Length : Buffer->TotalLength;
  UINT32 Copied = 0;
  for (UINT32 I = 0; I < Buffer->SegmentCount && Copied < Wanted; I++) {
    const NetBufferSegment *Segment = Buffer->Segments + I;
    UINT32 Rest = Wanted - Copied;
    UINT32 Take = Segment->DataLength < Rest ? Segment->DataLength : Rest;
    CopyMem(Destination + Copied, Segment->DataStart, Take);
    Copied += Take;
  }
  return Copied;
}

// Count is the table's capacity on entry and the entries used on return. If the table is too
// small, Count stays unchanged although some entries are already written. The fragments point into
// the buffer and last only as long as its storage.
EFI_STATUS NetBufferToFragments(NetBuffer *Buffer, NetFragment *Table, UINT32 *Count) {
  if (Buffer == nullptr || Table == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Stored = 0;
  for (UINT32 I = 0; I < Buffer->SegmentCount; I++) {
    const NetBufferSegment *Segment = Buffer->Segments + I;
    if (Segment->DataLength == 0) continue;
    if (Stored == *Count) return EFI_BUFFER_TOO_SMALL;
    Table[Stored].Length = Segment->DataLength;
    Table[Stored].Data = Segment->DataStart;
    Stored++;
  }
  *Count = Stored;
  return EFI_SUCCESS;
}

// On success the result takes charge of Context, which is later released as a pool-allocated list
// head, so it should be the head of this same list. On failure null is returned and the list still
// belongs to the caller.
NetBuffer *NetBufferJoinList(LIST_ENTRY *Head, VOID *Context) {
  if (Head == nullptr) return nullptr;

  UINT64 Slots = 0;
  for (LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
    Slots += BASE_CR(Entry, NetBuffer, Link)->SegmentCount;
  }
  if (Slots == 0 || Slots > ~static_cast<UINT32>(0)) return nullptr;

  // Sized for all segments as an upper limit; empty ones are skipped, so Used may end up smaller.
  NetFragment *Table = static_cast<NetFragment *>(AllocatePool(Slots * sizeof(NetFragment)));
  if (Table == nullptr) return nullptr;
  UINT32 Used = 0;
  for (LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
    NetBuffer *Listed = BASE_CR(Entry, NetBuffer, Link);
    for (UINT32 I = 0; I < Listed->SegmentCount; I++) {
      const NetBufferSegment *Segment = Listed->Segments + I;
      if (Segment->DataLength == 0) continue;
      Table[Used].Length = Segment->DataLength;
      Table[Used].Data = Segment->DataStart;
      Used++;
    }
  }

  NetBuffer *Joined = NetBufferAllocateRecord(Used, Used);  // no data at all gives nullptr
  if (Joined == nullptr) {
    FreePool(Table);
    return nullptr;
  }
  NetBlockVector *Vector = Joined->Vector;
  // The blocks point at data owned by the listed buffers, perhaps in the middle of an allocation,
  // so they must not be freed one by one.
  Vector->ReleaseFunction = NetBufferListDestroy;
  Vector->ReleaseContext = Context;

  UINT64 Total = 0;
  for (UINT32 I = 0; I < Used; I++) {
    Vector->Blocks[I].Length = Table[I].Length;
    Vector->Blocks[I].Data = Table[I].Data;
    NetBufferSegment *Segment = Joined->Segments + I;
    Segment->BlockStart = Table[I].Data;
    Segment->DataStart = Table[I].Data;
    // The block ends where the data ends, leaving no room at the tail, so a later reserve cannot
    // write into the source buffers' spare space.
    Segment->BlockEnd = Table[I].Data + Table[I].Length;
    Segment->DataEnd = Segment->BlockEnd;
    Segment->DataLength = Table[I].Length;
    Total += Table[I].Length;
  }
  Vector->TotalLength = static_cast<UINT32>(Total);
  Joined->TotalLength = static_cast<UINT32>(Total);
  FreePool(Table);
  return Joined;
}

VOID NetBlockVectorRelease(NetBlockVector *Vector) {
  if (Vector == nullptr) return;
  Vector->RefCount--;
  if (Vector->RefCount > 0) return;
  // A release function replaces the freeing of the blocks entirely; the vector itself is freed
  // either way.
  if (Vector->ReleaseFunction != nullptr) {
    Vector->ReleaseFunction(Vector->ReleaseContext);
  } else {
    for (UINT32 I = 0; I < Vector->BlockCount; I++) FreePool(Vector->Blocks[I].Data);
  }
  FreePool(Vector);
}

// Drops one reference. Only the last one gives up the buffer's share of the vector, which may live
// on if others hold it.
VOID NetBufferRelease(NetBuffer *Buffer) {
  if (Buffer == nullptr) return;
  Buffer->RefCount--;
  if (Buffer->RefCount > 0) return;
  NetBlockVectorRelease(Buffer->Vector);
  FreePool(Buffer);
}

VOID NetBufferListRelease(LIST_ENTRY *Head) {
  if (Head == nullptr) return;
  while (!IsListEmpty(Head)) {
    LIST_ENTRY *First = Head->ForwardLink;
    // Unlinked before the release, because the link lies inside the buffer that may be freed. A
    // buffer with other references survives, but off the list.
    RemoveEntryList(First);
    NetBufferRelease(BASE_CR(First, NetBuffer, Link));
  }
}

// Takes an untyped pointer so that it can serve as a vector's release function. The head is freed
// too, so it must come from the pool.
VOID NetBufferListDestroy(VOID *ListHead) {
  if (ListHead == nullptr) return;
  NetBufferListRelease(static_cast<LIST_ENTRY *>(ListHead));
  FreePool(ListHead);
}
