// The PE32+ headers a UEFI image begins with, as packed records of their on-disk layout.
#pragma once

#include <cstdint>

namespace quilvane::host::pe {

#pragma pack(push, 1)

struct DosHeader {
  uint16_t Magic;  // "MZ"
  uint8_t Unused[58];
  uint32_t PeOffset;  // where the PE signature is
};
static_assert(sizeof(DosHeader) == 64);

struct FileHeader {
  uint32_t Signature;  // "PE\0\0"
  uint16_t Machine;
  uint16_t SectionCount;
  uint32_t TimeDateStamp;
  uint32_t SymbolTable;
  uint32_t SymbolCount;
  uint16_t OptionalHeaderSize;
  uint16_t Characteristics;
};
static_assert(sizeof(FileHeader) == 24);

struct DataDirectory {
  uint32_t Rva;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8);

// The optional header of PE32+ up to its directory count; the directories follow.
struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t LinkerVersion[2];
  uint32_t CodeSize;
  uint32_t InitializedDataSize;
  uint32_t UninitializedDataSize;
  uint32_t EntryRva;
  uint32_t CodeBase;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t Versions[6];
  uint32_t Win32Version;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t StackReserve;
  uint64_t StackCommit;
  uint64_t HeapReserve;
  uint64_t HeapCommit;
  uint32_t LoaderFlags;
  uint32_t DirectoryCount;
};
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, EntryRva) == 16);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, Subsystem) == 68);

struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Relocations;
  uint32_t LineNumbers;
  uint16_t RelocationCount;
  uint16_t LineNumberCount;
  uint32_t Flags;
};
static_assert(sizeof(SectionHeader) == 40);

struct RelocationBlock {
  uint32_t PageRva;
  uint32_t BlockSize;  // this header and its 16-bit entries
};
static_assert(sizeof(RelocationBlock) == 8);

#pragma pack(pop)

constexpr uint16_t kDosMagic = 0x5A4D;
constexpr uint32_t kPeSignature = 0x00004550;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemApplication = 10;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kSubsystemRuntimeDriver = 12;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationDir64 = 10;

}  // namespace quilvane::host::pe
