// Net buffers of the TLS record path: a list of data windows (segments) over storage blocks
// owned by a shared, reference-counted block vector. Joining buffers builds a descriptor over
// their storage without copying; the single copy is the final one into a flat buffer.
#pragma once

#include "platform/uefi.h"

#define NET_BUFFER_SIGNATURE 0x6675626Eu        // "nbuf" in memory order
#define NET_BLOCK_VECTOR_SIGNATURE 0x6365766Eu  // "nvec" in memory order

typedef VOID (*NetReleaseFunction)(VOID *Context);

typedef struct {
  UINT32 Length;
  UINT8 *Data;  // pool memory
} NetStorageBlock;

// One pool allocation, its blocks at its end.
typedef struct {
  UINT32 Signature;
  INT64 RefCount;
  // When set, the storage is not the vector's: this is called at release instead of freeing it.
  NetReleaseFunction ReleaseFunction;
  VOID *ReleaseContext;
  UINT32 TotalLength;  // bytes of storage over all blocks
  UINT32 BlockCount;
  NetStorageBlock Blocks[1];
} NetBlockVector;

typedef struct {
  UINT8 *BlockStart;
  UINT8 *BlockEnd;
  UINT8 *DataStart;
  UINT8 *DataEnd;
  UINT32 DataLength;  // DataEnd - DataStart
} NetBufferSegment;

// One pool allocation, its segments at its end. Holds one reference to its vector.
typedef struct {
  UINT32 Signature;
  INT64 RefCount;
  LIST_ENTRY Link;  // for a caller's list; a new buffer's links point at itself
  NetBlockVector *Vector;
  UINT32 SegmentCount;
  UINT32 TotalLength;  // data bytes over all segments
  NetBufferSegment Segments[1];
} NetBuffer;

// Laid out as the TCP and TLS fragment records, so a table is handed to them as it is.
typedef struct {
  UINT32 Length;
  UINT8 *Data;
} NetFragment;
static_assert(sizeof(NetFragment) == sizeof(EFI_TCP4_FRAGMENT_DATA));
static_assert(offsetof(NetFragment, Data) == offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentBuffer));
static_assert(sizeof(NetFragment) == sizeof(EFI_TLS_FRAGMENT_DATA));
static_assert(offsetof(NetFragment, Data) == offsetof(EFI_TLS_FRAGMENT_DATA, FragmentBuffer));

// A zeroed buffer of SegmentCount segments over a zeroed vector of BlockCount blocks, each
// with one reference; nullptr when the pool refuses or SegmentCount is 0.
NetBuffer *NetBufferAllocateRecord(UINT32 BlockCount, UINT32 SegmentCount);
// An empty buffer with Length bytes of room at its tail.
NetBuffer *NetBufferAllocate(UINT32 Length);
// Appends Length bytes at the tail; their address, or nullptr (buffer unchanged) without room.
UINT8 *NetBufferReserveTail(NetBuffer *Buffer, UINT32 Length);
// The address of data byte Offset, and optionally its segment's index; nullptr past the end.
UINT8 *NetBufferByteAt(NetBuffer *Buffer, UINT32 Offset, UINT32 *Index);
// Copies up to Length bytes from the start of the data; returns the number copied.
UINT32 NetBufferCopyOut(NetBuffer *Buffer, UINT32 Length, UINT8 *Destination);
// Describes the non-empty segments in Table; *Count is its size on entry, the entries used on
// return. EFI_BUFFER_TOO_SMALL (count unchanged) when the table is too short.
EFI_STATUS NetBufferToFragments(NetBuffer *Buffer, NetFragment *Table, UINT32 *Count);
// A new buffer over the data of every buffer on the list, copying nothing. Releasing it runs
// NetBufferListDestroy(Context): Context must be the list head, allocated from pool.
// nullptr when the list holds no data or the pool refuses.
NetBuffer *NetBufferJoinList(LIST_ENTRY *Head, VOID *Context);
VOID NetBufferRelease(NetBuffer *Buffer);
VOID NetBlockVectorRelease(NetBlockVector *Vector);
// Unlinks and releases every buffer on the list.
VOID NetBufferListRelease(LIST_ENTRY *Head);
// NetBufferListRelease of the list whose head is ListHead, then FreePool of the head.
VOID NetBufferListDestroy(VOID *ListHead);
