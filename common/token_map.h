// An ordered map from a caller's HTTP token to its envelope, with a recycle list of spare items
// so that steady traffic does not allocate.
#pragma once

#include "platform/uefi.h"

struct TokenEnvelope;

typedef struct {
  LIST_ENTRY Link;
  EFI_HTTP_TOKEN *Key;
  TokenEnvelope *Value;
} TokenMapItem;

typedef struct {
  LIST_ENTRY Used;      // items in use, in insertion order
  LIST_ENTRY Recycled;  // spare items, freed only by TokenMapClean
  UINT64 Count;         // number of items in Used
} TokenMap;

typedef EFI_STATUS (*TOKEN_MAP_CALLBACK)(TokenMap *Map, TokenMapItem *Item, VOID *Context);

VOID TokenMapInit(TokenMap *Map);
EFI_STATUS TokenMapInsertTail(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value);
EFI_STATUS TokenMapInsertHead(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value);
TokenEnvelope *TokenMapRemoveHead(TokenMap *Map);
TokenEnvelope *TokenMapRemoveTail(TokenMap *Map);
TokenMapItem *TokenMapFindKey(TokenMap *Map, const EFI_HTTP_TOKEN *Key);
VOID TokenMapRemoveItem(TokenMap *Map, TokenMapItem *Item);
EFI_STATUS TokenMapIterate(TokenMap *Map, TOKEN_MAP_CALLBACK Callback, VOID *Context);
VOID TokenMapClean(TokenMap *Map);
