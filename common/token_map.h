// An ordered map from a caller's HTTP token to the envelope the driver keeps for it. Items
// that leave the map are kept on a recycle list and reused, so that steady traffic costs no
// pool allocation; they are freed only by TokenMapClean.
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
  LIST_ENTRY Recycled;  // spare items, most recently released first
  UINT64 Count;         // items in Used
} TokenMap;

// Called for each item by TokenMapIterate; an error status stops the walk.
typedef EFI_STATUS (*TOKEN_MAP_CALLBACK)(TokenMap *Map, TokenMapItem *Item, VOID *Context);

// Items allocated at once when no spare item is left.
constexpr UINTN kTokenMapGrowth = 64;

VOID TokenMapInit(TokenMap *Map);
EFI_STATUS TokenMapInsertTail(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value);
EFI_STATUS TokenMapInsertHead(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value);
// Both return the removed item's value, or nullptr when the map is empty.
TokenEnvelope *TokenMapRemoveHead(TokenMap *Map);
TokenEnvelope *TokenMapRemoveTail(TokenMap *Map);
// The first item, from the head, whose key is Key; nullptr when there is none.
TokenMapItem *TokenMapFindKey(TokenMap *Map, const EFI_HTTP_TOKEN *Key);
// Item must be in use in Map.
VOID TokenMapRemoveItem(TokenMap *Map, TokenMapItem *Item);
// The callback may remove the item it is given, but no other item.
EFI_STATUS TokenMapIterate(TokenMap *Map, TOKEN_MAP_CALLBACK Callback, VOID *Context);
// Frees every item; the values belong to their owners and are left alone.
VOID TokenMapClean(TokenMap *Map);
