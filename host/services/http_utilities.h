// EFI_HTTP_UTILITIES_PROTOCOL of the host platform. Buffers it returns come from the pool of
// the current platform, so the caller frees them with FreePool.
//
// Build takes a seed header section (field lines, parsed as strictly as Parse does), removes
// every field whose name is in the delete list, then applies the append list in order: an
// appended field takes the place of the first seed field of that name and drops the seed's
// other fields of that name; appended fields never replace one another, so a caller's repeated
// field is kept. Names are compared without regard to ASCII letter case. The result is
// "Name: Value\r\n" per field and the closing "\r\n"; NewMessageSize counts exactly those
// bytes, and one NUL follows them in the buffer for callers that treat it as text. An appended
// name that is not a token, or a value holding CR, LF, NUL or another control character
// other than tab, is refused: such text would forge header lines on the wire.
//
// Parse reads exactly HttpMessageSize bytes (no NUL needed at the end) and returns one pool
// array of EFI_HTTP_HEADER plus a pool buffer for each name and for each value; the caller
// frees each name and value, then the array. A section without fields gives EFI_SUCCESS, a
// count of 0 and a NULL array. On failure nothing is allocated and the outputs are unchanged.
// See ParseHeaderSection for what is accepted.
#pragma once

#include "platform/uefi.h"

namespace quilvane::host::services {

// The protocol's one table; it keeps no state, so it can be used without being installed.
EFI_HTTP_UTILITIES_PROTOCOL *HttpUtilities();

EFI_STATUS EFIAPI HttpUtilitiesBuild(EFI_HTTP_UTILITIES_PROTOCOL *This, UINTN SeedMessageSize,
                                     VOID *SeedMessage, UINTN DeleteCount, CHAR8 *DeleteList[],
                                     UINTN AppendCount, EFI_HTTP_HEADER *AppendList[],
                                     UINTN *NewMessageSize, VOID **NewMessage);
EFI_STATUS EFIAPI HttpUtilitiesParse(EFI_HTTP_UTILITIES_PROTOCOL *This, CHAR8 *HttpMessage,
                                     UINTN HttpMessageSize, EFI_HTTP_HEADER **HeaderFields,
                                     UINTN *FieldCount);

}  // namespace quilvane::host::services
