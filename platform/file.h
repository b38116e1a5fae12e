// Files on a volume: the simple file system protocol that opens a volume's root, the file
// protocol of every open file or directory, and the file information records.
#pragma once

#include "platform/base.h"

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
// Not a protocol: this GUID goes to GetInfo or SetInfo to choose the record type. It differs from
// the next one only in the last digit of its first part, 92 against 93.
#define EFI_FILE_INFO_ID \
  EFI_GUID_VALUE(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_FILE_SYSTEM_INFO_ID \
  EFI_GUID_VALUE(0x09576e93, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline EFI_GUID gEfiSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
// Left non-const because GetInfo and SetInfo take a plain EFI_GUID pointer.
inline EFI_GUID gEfiFileInfoGuid = EFI_FILE_INFO_ID;
inline EFI_GUID gEfiFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000ull
#define EFI_FILE_PROTOCOL_REVISION 0x00010000ull
// The major number is in the upper 16 bits of the low word, so this is 2.0. An implementation may
// report a later revision, so test with >= rather than ==.
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000ull

// Open modes: read, read and write, or read, write and create; no other combination is valid.
#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// Bit 63, never used alone: creating a file takes all three bits, 0x8000000000000003.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

// File attributes.
#define EFI_FILE_READ_ONLY 0x0000000000000001ull
#define EFI_FILE_HIDDEN 0x0000000000000002ull
#define EFI_FILE_SYSTEM 0x0000000000000004ull
#define EFI_FILE_RESERVED 0x0000000000000008ull
#define EFI_FILE_DIRECTORY 0x0000000000000010ull
#define EFI_FILE_ARCHIVE 0x0000000000000020ull
// The sum of the attributes above without EFI_FILE_RESERVED: 1 + 2 + 4 + 0x10 + 0x20 = 0x37.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ull

struct EFI_FILE_PROTOCOL;

// The asynchronous form of the revision 2 members.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
} EFI_FILE_IO_TOKEN;
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

// FileName is resolved relative to This, with backslashes between its parts. Attributes matter
// only when the mode includes create. The new handle is separate from This and needs its own
// Close.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle whatever the outcome, so Close must not follow. A failed deletion is reported
// as EFI_WARN_DELETE_FAILURE, which EFI_ERROR does not catch.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// BufferSize holds the capacity on entry and the bytes read on return. At the end of a file the
// call succeeds with 0, which is how a read loop ends; on a directory each read returns one
// EFI_FILE_INFO.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// The position counts bytes from the start. The value with all 64 bits set moves to the end of the
// file, which serves for appending.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// Records vary in length with the name. A buffer that is too small gives EFI_BUFFER_TOO_SMALL and
// the needed size in BufferSize, so callers usually ask once for the size, allocate, and ask
// again.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                              UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                             CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                                             EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// A revision 1 object ends after Flush, at 88 bytes. Check Revision before touching OpenEx or the
// members after it, because on such an object they would be read from beyond its end.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Revision 2 and later only.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 40);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// The root it returns is an open handle like any other, so the caller must Close it.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// What GetInfo with EFI_FILE_INFO_ID returns: a record whose Size counts the NUL-terminated
// name that follows it.
typedef struct {
  // In bytes, including the fixed part: the name "a.txt" takes 6 characters with its NUL, so Size
  // is 80 + 12 = 92.
  UINT64 Size;
  // The length of the contents, whereas PhysicalSize is the space taken on the volume, usually
  // rounded up to whole allocation units. Use this one to size a read buffer.
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} EFI_FILE_INFO;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
// The offset of the name, not sizeof, which is 88: the one-character array ends at 82 and is
// rounded up to the 8-byte alignment. Adding a name's bytes to sizeof would give 8 too many.
#define SIZE_OF_EFI_FILE_INFO 80u

// What GetInfo with EFI_FILE_SYSTEM_INFO_ID returns about the volume, its label following.
typedef struct {
  // Counts the label as well: "DATA" with its NUL takes 10 bytes, giving 46.
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_INFO;
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36);
// Here sizeof is 40, because the end at 38 is rounded up, so the label's bytes must be added to
// this offset instead.
#define SIZE_OF_EFI_FILE_SYSTEM_INFO 36u
