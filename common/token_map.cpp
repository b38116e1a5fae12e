#include "common/token_map.h"

#include "common/list.h"
#include "common/memory.h"

namespace {

TokenMapItem *ItemFromLink(LIST_ENTRY *Link) { return BASE_CR(Link, TokenMapItem, Link); }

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
  Item->Key = Key;
  Item->Value = Value;
  if (AtHead) {
    InsertHeadList(&Map->Used, &Item->Link);
  } else {
    InsertTailList(&Map->Used, &Item->Link);
  }
  Map->Count++;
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
  for (LIST_ENTRY *Link = Map->Used.ForwardLink; Link != &Map->Used; Link = Link->ForwardLink) {
    TokenMapItem *Item = ItemFromLink(Link);
    if (Item->Key == Key) return Item;
  }
  return nullptr;
}

VOID TokenMapRemoveItem(TokenMap *Map, TokenMapItem *Item) {
  if (Item == nullptr) return;
  RemoveEntryList(&Item->Link);
  Item->Key = nullptr;
  Item->Value = nullptr;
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
  Map->Count = 0;
}
