// Intrusive doubly linked lists over LIST_ENTRY, circular with a head entry.
#pragma once

#include "platform/uefi.h"

inline VOID InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head; }

inline VOID InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}

inline VOID InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}

inline VOID RemoveEntryList(LIST_ENTRY *Entry) {
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
}

// The record that holds a list entry, from the entry's address.
#define BASE_CR(Record, Type, Field) \
  reinterpret_cast<Type *>(reinterpret_cast<UINT8 *>(Record) - offsetof(Type, Field))
