// An ordered map from a caller's HTTP token to the envelope the driver keeps for it. Items
// that leave the map are kept on a recycle list and reused, so that steady traffic costs no
// pool allocation; they are freed only by TokenMapClean.
//
// Lookups do not walk the items: a hash table in pool memory finds an item by its key, and a
// second one by the event its key had, for the items still unsettled. A cursor lets a walk that
// only looks for items it has not passed yet start where it stopped last time.
#pragma once

#include "platform/uefi.h"

struct TokenEnvelope;

typedef struct {
  LIST_ENTRY Link;
  EFI_HTTP_TOKEN *Key;
  TokenEnvelope *Value;
  EFI_EVENT Event;  // the key's Event when the item was inserted
  INT64 Order;      // smaller nearer the head: tells equal keys apart in the index
  BOOLEAN Settled;  // TokenMapSettleItem was called: its key's token is its caller's again
} TokenMapItem;

typedef struct {
  LIST_ENTRY Used;      // items in use, in insertion order
  LIST_ENTRY Recycled;  // spare items, most recently released first
  UINT64 Count;         // items in Used
  UINT64 Unsettled;     // items in Used not settled
  // The first item that the owner's walk has not passed, or NULL when it has passed them all.
  // The owner moves it on; the map moves it off an item that leaves, and back onto an item
  // inserted at the head or behind it, so that no item the walk has not seen lies before it.
  TokenMapItem *Cursor;
  // The index: Capacity slots by key, then Capacity slots by event (unsettled items only);
  // NULL where empty. Owned; grown by doubling, freed by TokenMapClean.
  TokenMapItem **Slots;
  UINT32 Capacity;  // a power of two, or 0 before the first insertion
  INT64 HeadOrder;  // the Order given to the last item inserted at the head
  INT64 TailOrder;  // the Order the next item inserted at the tail gets
} TokenMap;

// Called for each item by TokenMapIterate; an error status stops the walk.
typedef EFI_STATUS (*TOKEN_MAP_CALLBACK)(TokenMap *Map, TokenMapItem *Item, VOID *Context);

// Items allocated at once when no spare item is left.
constexpr UINTN kTokenMapGrowth = 64;
// Slots of each half of the index when it is first made.
constexpr UINT32 kTokenMapFirstCapacity = 8;

VOID TokenMapInit(TokenMap *Map);
// Both read the key's Event. EFI_OUT_OF_RESOURCES when no item can be had or the index cannot
// grow; the map is then as it was.
EFI_STATUS TokenMapInsertTail(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value);
EFI_STATUS TokenMapInsertHead(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value);
// Both return the removed item's value, or nullptr when the map is empty.
TokenEnvelope *TokenMapRemoveHead(TokenMap *Map);
TokenEnvelope *TokenMapRemoveTail(TokenMap *Map);
// The first item, from the head, whose key is Key; nullptr when there is none.
TokenMapItem *TokenMapFindKey(TokenMap *Map, const EFI_HTTP_TOKEN *Key);
// The first unsettled item, from the head, whose key had Event when it was inserted; nullptr
// when there is none.
TokenMapItem *TokenMapFindEvent(TokenMap *Map, EFI_EVENT Event);
// The item's token is its caller's again, who may free it: its event no longer counts.
VOID TokenMapSettleItem(TokenMap *Map, TokenMapItem *Item);
// The item after Item, or nullptr at the tail.
TokenMapItem *TokenMapNext(TokenMap *Map, TokenMapItem *Item);
// Item must be in use in Map.
VOID TokenMapRemoveItem(TokenMap *Map, TokenMapItem *Item);
// The callback may remove the item it is given, but no other item.
EFI_STATUS TokenMapIterate(TokenMap *Map, TOKEN_MAP_CALLBACK Callback, VOID *Context);
// Frees every item and the index; the values belong to their owners and are left alone.
VOID TokenMapClean(TokenMap *Map);
