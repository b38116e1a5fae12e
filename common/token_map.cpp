#include "common/token_map.h"

#include "common/list.h"
#include "common/memory.h"

namespace {

TokenMapItem *ItemFromLink(LIST_ENTRY *Link) { return BASE_CR(Link, TokenMapItem, Link); }

// The index is open addressing with linear probing, at most three quarters full. Entries are
// item addresses; the pointer hashed is the item's key in the first half and its event in the
// second. A removal moves the entries of its cluster back, so no slot is ever a tombstone.
enum IndexHalf : UINT32 { IndexByKey = 0, IndexByEvent = 1 };

const VOID *IndexedPointer(const TokenMapItem *Item, IndexHalf Half) {
  return Half == IndexByKey ? static_cast<const VOID *>(Item->Key) : Item->Event;
}

UINT32 HomeSlot(const VOID *Pointer, UINT32 Capacity) {
  // Fibonacci hashing: the high bits of the product depend on every bit of the address.
  const UINT64 Mixed = reinterpret_cast<UINTN>(Pointer) * 0x9E3779B97F4A7C15ull;
  return static_cast<UINT32>(Mixed >> 32) & (Capacity - 1);
}

TokenMapItem **HalfOf(TokenMap *Map, IndexHalf Half) {
  return Map->Slots + static_cast<UINTN>(Half) * Map->Capacity;
}

VOID IndexAdd(TokenMap *Map, IndexHalf Half, TokenMapItem *Item) {
  TokenMapItem **Slots = HalfOf(Map, Half);
  const UINT32 Mask = Map->Capacity - 1;
  UINT32 Slot = HomeSlot(IndexedPointer(Item, Half), Map->Capacity);
  while (Slots[Slot] != nullptr) Slot = (Slot + 1) & Mask;
  Slots[Slot] = Item;
}

VOID IndexRemove(TokenMap *Map, IndexHalf Half, TokenMapItem *Item) {
  TokenMapItem **Slots = HalfOf(Map, Half);
  const UINT32 Mask = Map->Capacity - 1;
  UINT32 Hole = HomeSlot(IndexedPointer(Item, Half), Map->Capacity);
  while (Slots[Hole] != Item) {
    if (Slots[Hole] == nullptr) return;  // not indexed
    Hole = (Hole + 1) & Mask;
  }
  Slots[Hole] = nullptr;
  // An entry further on in the cluster moves into the hole unless its home lies cyclically
  // after the hole and no later than the entry itself: then a probe from its home still finds
  // it before meeting an empty slot.
  for (UINT32 Next = (Hole + 1) & Mask; Slots[Next] != nullptr; Next = (Next + 1) & Mask) {
    const UINT32 Home = HomeSlot(IndexedPointer(Slots[Next], Half), Map->Capacity);
    const BOOLEAN Reachable = ((Next - Home) & Mask) < ((Next - Hole) & Mask);
    if (Reachable) continue;
    Slots[Hole] = Slots[Next];
    Slots[Next] = nullptr;
    Hole = Next;
  }
}

TokenMapItem *IndexFind(TokenMap *Map, IndexHalf Half, const VOID *Pointer) {
  if (Map->Capacity == 0) return nullptr;
  TokenMapItem **Slots = HalfOf(Map, Half);
  const UINT32 Mask = Map->Capacity - 1;
  TokenMapItem *First = nullptr;
  for (UINT32 Slot = HomeSlot(Pointer, Map->Capacity); Slots[Slot] != nullptr;
       Slot = (Slot + 1) & Mask) {
    TokenMapItem *Item = Slots[Slot];
    if (IndexedPointer(Item, Half) == Pointer && (First == nullptr || Item->Order < First->Order)) {
      First = Item;
    }
  }
  return First;
}

// Makes room for one more item in the index. Growing builds the new table before the old one
// goes, so a failure leaves the map as it was.
EFI_STATUS ReserveIndexSlot(TokenMap *Map) {
  if ((Map->Count + 1) * 4 <= static_cast<UINT64>(Map->Capacity) * 3) return EFI_SUCCESS;
  if (Map->Capacity >= 0x40000000u) return EFI_OUT_OF_RESOURCES;
  const UINT32 Capacity = Map->Capacity == 0 ? kTokenMapFirstCapacity : Map->Capacity * 2;
  const UINTN Bytes = 2 * static_cast<UINTN>(Capacity) * sizeof(TokenMapItem *);
  TokenMapItem **Slots = static_cast<TokenMapItem **>(AllocateZeroPool(Bytes));
  if (Slots == nullptr) return EFI_OUT_OF_RESOURCES;
  FreePool(Map->Slots);
  Map->Slots = Slots;
  Map->Capacity = Capacity;
  for (LIST_ENTRY *Link = Map->Used.ForwardLink; Link != &Map->Used; Link = Link->ForwardLink) {
    TokenMapItem *Item = ItemFromLink(Link);
    IndexAdd(Map, IndexByKey, Item);
    if (!Item->Settled) IndexAdd(Map, IndexByEvent, Item);
  }
  return EFI_SUCCESS;
}

// Stocks the recycle list when it is empty. A partial batch is still useful: only a pool
// that gives nothing at all fails the insertion.
EFI_STATUS TakeSpareItem(TokenMap *Map, TokenMapItem **Item) {
  if (IsListEmpty(&Map->Recycled)) {
    for (UINTN Index = 0; Index < kTokenMapGrowth; Index++) {
      auto *Fresh = static_cast<TokenMapItem *>(AllocateZeroPool(sizeof(TokenMapItem)));
      if (Fresh == nullptr) break;
      InsertHeadList(&Map->Recycled, &Fresh->Link);
    }
    if (IsListEmpty(&Map->Recycled)) return EFI_OUT_OF_RESOURCES;
  }
  LIST_ENTRY *Link = Map->Recycled.ForwardLink;
  RemoveEntryList(Link);
  *Item = ItemFromLink(Link);
  return EFI_SUCCESS;
}

EFI_STATUS Insert(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value, bool AtHead) {
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  TokenMapItem *Item = nullptr;
  EFI_STATUS Status = TakeSpareItem(Map, &Item);
  if (EFI_ERROR(Status)) return Status;
  Status = ReserveIndexSlot(Map);
  if (EFI_ERROR(Status)) {
    InsertHeadList(&Map->Recycled, &Item->Link);
    return Status;
  }
  Item->Key = Key;
  Item->Value = Value;
  Item->Event = Key != nullptr ? Key->Event : nullptr;
  Item->Settled = FALSE;
  if (AtHead) {
    Item->Order = --Map->HeadOrder;
    InsertHeadList(&Map->Used, &Item->Link);
    Map->Cursor = Item;  // the walk has not seen it, and it lies before everything else
  } else {
    Item->Order = Map->TailOrder++;
    InsertTailList(&Map->Used, &Item->Link);
    if (Map->Cursor == nullptr) Map->Cursor = Item;
  }
  IndexAdd(Map, IndexByKey, Item);
  IndexAdd(Map, IndexByEvent, Item);
  Map->Count++;
  Map->Unsettled++;
  return EFI_SUCCESS;
}

TokenEnvelope *RemoveLink(TokenMap *Map, LIST_ENTRY *Link) {
  if (Link == &Map->Used) return nullptr;  // the map is empty
  TokenMapItem *Item = ItemFromLink(Link);
  TokenEnvelope *Value = Item->Value;
  TokenMapRemoveItem(Map, Item);
  return Value;
}

VOID FreeItems(LIST_ENTRY *Head) {
  while (!IsListEmpty(Head)) {
    LIST_ENTRY *Link = Head->ForwardLink;
    RemoveEntryList(Link);
    FreePool(ItemFromLink(Link));
  }
}

}  // namespace

VOID TokenMapInit(TokenMap *Map) {
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
  Map->Unsettled = 0;
  Map->Cursor = nullptr;
  Map->Slots = nullptr;
  Map->Capacity = 0;
  Map->HeadOrder = 0;
  Map->TailOrder = 0;
}

EFI_STATUS TokenMapInsertTail(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value) {
  return Insert(Map, Key, Value, false);
}

EFI_STATUS TokenMapInsertHead(TokenMap *Map, EFI_HTTP_TOKEN *Key, TokenEnvelope *Value) {
  return Insert(Map, Key, Value, true);
}

TokenEnvelope *TokenMapRemoveHead(TokenMap *Map) { return RemoveLink(Map, Map->Used.ForwardLink); }

TokenEnvelope *TokenMapRemoveTail(TokenMap *Map) { return RemoveLink(Map, Map->Used.BackLink); }

TokenMapItem *TokenMapFindKey(TokenMap *Map, const EFI_HTTP_TOKEN *Key) {
  return IndexFind(Map, IndexByKey, Key);
}

TokenMapItem *TokenMapFindEvent(TokenMap *Map, EFI_EVENT Event) {
  return IndexFind(Map, IndexByEvent, Event);
}

VOID TokenMapSettleItem(TokenMap *Map, TokenMapItem *Item) {
  if (Item == nullptr || Item->Settled) return;
  IndexRemove(Map, IndexByEvent, Item);
  Item->Settled = TRUE;
  Map->Unsettled--;
}

TokenMapItem *TokenMapNext(TokenMap *Map, TokenMapItem *Item) {
  LIST_ENTRY *Next = Item->Link.ForwardLink;
  return Next == &Map->Used ? nullptr : ItemFromLink(Next);
}

VOID TokenMapRemoveItem(TokenMap *Map, TokenMapItem *Item) {
  if (Item == nullptr) return;
  if (Map->Cursor == Item) Map->Cursor = TokenMapNext(Map, Item);
  TokenMapSettleItem(Map, Item);
  IndexRemove(Map, IndexByKey, Item);
  RemoveEntryList(&Item->Link);
  Item->Key = nullptr;
  Item->Value = nullptr;
  Item->Event = nullptr;
  InsertHeadList(&Map->Recycled, &Item->Link);
  Map->Count--;
}

EFI_STATUS TokenMapIterate(TokenMap *Map, TOKEN_MAP_CALLBACK Callback, VOID *Context) {
  if (Map == nullptr || Callback == nullptr) return EFI_INVALID_PARAMETER;
  LIST_ENTRY *Link = Map->Used.ForwardLink;
  while (Link != &Map->Used) {
    LIST_ENTRY *Next = Link->ForwardLink;  // the callback may move Link to the recycle list
    EFI_STATUS Status = Callback(Map, ItemFromLink(Link), Context);
    if (EFI_ERROR(Status)) return Status;
    Link = Next;
  }
  return EFI_SUCCESS;
}

VOID TokenMapClean(TokenMap *Map) {
  FreeItems(&Map->Used);
  FreeItems(&Map->Recycled);
  FreePool(Map->Slots);
  TokenMapInit(Map);
}
