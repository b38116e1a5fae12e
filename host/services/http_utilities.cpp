/*
 * Edits and splits HTTP header text for callers that work with boot-services memory. Both entry
 * points check their arguments, do the work in C++ containers and copy the outcome into pool
 * buffers last, so the outputs are written only once nothing can fail any more. The pool helpers
 * ask for the current platform on each call, so a platform must be current whenever a buffer is
 * made or freed.
 */
#include "host/services/http_utilities.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/services/header_block.h"

namespace quilvane::host::services {

namespace {

EFI_HTTP_UTILITIES_PROTOCOL gHttpUtilities = {Gated<HttpUtilitiesBuild>::Call,
                                              Gated<HttpUtilitiesParse>::Call};

// Every allocation failure becomes nullptr, which the callers report as EFI_OUT_OF_RESOURCES
// whatever the boot services returned.
VOID *PoolAllocate(UINTN Size) {
  VOID *Buffer = nullptr;
  EFI_BOOT_SERVICES *BootServices = Platform::Current().BootServices();
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

// Accepts nullptr so that FreeHeaders can walk an entry that was only partly filled.
VOID PoolFree(VOID *Buffer) {
  if (Buffer != nullptr) Platform::Current().BootServices()->FreePool(Buffer);
}

// A NUL-terminated copy of Text in the pool.
CHAR8 *PoolText(const std::string &Text) {
  // The extra byte holds the NUL. Even an empty text takes one byte, so a null result means
  // failure and never an empty value.
  auto *Copy = static_cast<CHAR8 *>(PoolAllocate(Text.size() + 1));
  if (Copy != nullptr) std::memcpy(Copy, Text.c_str(), Text.size() + 1);
  return Copy;
}

// Count must cover only entries whose two pointers have been set, to a pool buffer or to nullptr.
VOID FreeHeaders(EFI_HTTP_HEADER *Headers, UINTN Count) {
  for (UINTN I = 0; I < Count; I++) {
    PoolFree(Headers[I].FieldName);
    PoolFree(Headers[I].FieldValue);
  }
  PoolFree(Headers);
}

// FromSeed tells fields that an append may still replace from those that an earlier append put
// there.
struct BuildField {
  HeaderField Field;
  bool FromSeed;
};

}  // namespace

EFI_HTTP_UTILITIES_PROTOCOL *HttpUtilities() { return &gHttpUtilities; }

EFI_STATUS EFIAPI HttpUtilitiesBuild(EFI_HTTP_UTILITIES_PROTOCOL *This, UINTN SeedMessageSize,
                                     VOID *SeedMessage, UINTN DeleteCount, CHAR8 *DeleteList[],
                                     UINTN AppendCount, EFI_HTTP_HEADER *AppendList[],
                                     UINTN *NewMessageSize, VOID **NewMessage) {
  if (This == nullptr || NewMessageSize == nullptr || NewMessage == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((SeedMessageSize != 0 && SeedMessage == nullptr) ||
      (DeleteCount != 0 && DeleteList == nullptr) || (AppendCount != 0 && AppendList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Only NULL is refused here: a delete name that is not a token simply matches no seed field.
  for (UINTN I = 0; I < DeleteCount; I++) {
    if (DeleteList[I] == nullptr) return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < AppendCount; I++) {
    const EFI_HTTP_HEADER *Append = AppendList[I];
    if (Append == nullptr || Append->FieldName == nullptr || Append->FieldValue == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!IsFieldName(Append->FieldName) || !IsFieldValue(Append->FieldValue)) {
      return EFI_INVALID_PARAMETER;  // would write a broken or forged header line
    }
  }

  std::vector<HeaderField> Seed;
  // A size of 0 means there is no seed, whatever the pointer, and the result is built from the
  // append list alone.
  if (SeedMessageSize != 0 &&
      !ParseHeaderSection(std::string_view(static_cast<const char *>(SeedMessage), SeedMessageSize),
                          Seed)) {
    return EFI_INVALID_PARAMETER;
  }

  std::vector<BuildField> Fields;
  for (HeaderField &Field : Seed) {
    bool Deleted = false;
    for (UINTN I = 0; I < DeleteCount && !Deleted; I++) {
      Deleted = EqualNoCase(Field.Name, DeleteList[I]);
    }
    if (!Deleted) Fields.push_back({std::move(Field), true});
  }

  for (UINTN I = 0; I < AppendCount; I++) {
    HeaderField Append{AppendList[I]->FieldName, AppendList[I]->FieldValue};
    bool Placed = false;
    // With seed A:1, B:2, a:3 and appends A:4, A:5, the first append overwrites A:1 and erases
    // a:3. The second finds no seed field of that name left and goes to the end, giving A:4, B:2,
    // A:5. Append is copied into its place, not moved, because the rest of the loop still compares
    // its name.
    for (auto It = Fields.begin(); It != Fields.end();) {
      if (!It->FromSeed || !EqualNoCase(It->Field.Name, Append.Name)) {
        ++It;
      } else if (!Placed) {
        *It = {Append, false};
        Placed = true;
        ++It;
      } else {
        // erase returns the element after the removed one, so the iterator must not be advanced as
        // well.
        It = Fields.erase(It);
      }
    }
    if (!Placed) Fields.push_back({std::move(Append), false});
  }

  std::vector<HeaderField> Result;
  Result.reserve(Fields.size());
  for (BuildField &Field : Fields) Result.push_back(std::move(Field.Field));
  // With no fields left the text is just the closing CR LF: a size of 2 in a buffer of 3 bytes.
  const std::string Text = FormatHeaderSection(Result);

  CHAR8 *Buffer = PoolText(Text);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *NewMessage = Buffer;
  *NewMessageSize = Text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HttpUtilitiesParse(EFI_HTTP_UTILITIES_PROTOCOL *This, CHAR8 *HttpMessage,
                                     UINTN HttpMessageSize, EFI_HTTP_HEADER **HeaderFields,
                                     UINTN *FieldCount) {
  // Unlike the seed in Build, the message may not be NULL even when its size is 0.
  if (This == nullptr || HttpMessage == nullptr || HeaderFields == nullptr ||
      FieldCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<HeaderField> Fields;
  if (!ParseHeaderSection(std::string_view(HttpMessage, HttpMessageSize), Fields)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Fields.empty()) {
    *HeaderFields = nullptr;
    *FieldCount = 0;
    return EFI_SUCCESS;
  }

  auto *Headers =
      static_cast<EFI_HTTP_HEADER *>(PoolAllocate(Fields.size() * sizeof(EFI_HTTP_HEADER)));
  if (Headers == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(Headers, 0, Fields.size() * sizeof(EFI_HTTP_HEADER));
  for (size_t I = 0; I < Fields.size(); I++) {
    Headers[I].FieldName = PoolText(Fields[I].Name);
    // The value is tried only once the name was copied, so the single test below catches a failure
    // of either.
    Headers[I].FieldValue = Headers[I].FieldName != nullptr ? PoolText(Fields[I].Value) : nullptr;
    if (Headers[I].FieldValue == nullptr) {
      // The failing entry is included because it may already own its name: if the value at index 2
      // fails, entries 0 to 2 are freed.
      FreeHeaders(Headers, I + 1);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  *HeaderFields = Headers;
  *FieldCount = Fields.size();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host::services
