// A map keyed by non-null pointers in one flat table (linear probing, at most half full, grown
// by doubling; a removal moves the entries behind it back, so no slot is a tombstone). A TCP
// child asks it on every token it is handed and tells it of every completion: none of that
// costs an allocation once the table has grown to the child's busiest moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quilvane::host::net {

template <typename Value>
class PointerMap {
 public:
  bool Contains(const void *Key) const { return Slot(Key) != nullptr; }
  const Value *Find(const void *Key) const {
    const Entry *Found = Slot(Key);
    return Found == nullptr ? nullptr : &Found->second;
  }
  // Key must not be in the map.
  void Insert(const void *Key, Value V) {
    if ((Used_ + 1) * 2 > Slots_.size()) Grow();
    Place({Key, std::move(V)});
    Used_++;
  }
  void Erase(const void *Key) {
    if (Slots_.empty()) return;
    const size_t Mask = Slots_.size() - 1;
    size_t Hole = Home(Key);
    while (Slots_[Hole].first != Key) {
      if (Slots_[Hole].first == nullptr) return;
      Hole = (Hole + 1) & Mask;
    }
    Slots_[Hole] = {};
    Used_--;
    for (size_t Next = (Hole + 1) & Mask; Slots_[Next].first != nullptr; Next = (Next + 1) & Mask) {
      const size_t Start = Home(Slots_[Next].first);
      if (((Next - Start) & Mask) < ((Next - Hole) & Mask)) continue;  // still found from Start
      Slots_[Hole] = std::move(Slots_[Next]);
      Slots_[Next] = {};
      Hole = Next;
    }
  }
  size_t Size() const { return Used_; }

 private:
  using Entry = std::pair<const void *, Value>;

  size_t Home(const void *Key) const {
    const uint64_t Mixed = reinterpret_cast<uintptr_t>(Key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(Mixed >> 32) & (Slots_.size() - 1);
  }
  const Entry *Slot(const void *Key) const {
    if (Slots_.empty()) return nullptr;
    const size_t Mask = Slots_.size() - 1;
    for (size_t I = Home(Key); Slots_[I].first != nullptr; I = (I + 1) & Mask) {
      if (Slots_[I].first == Key) return &Slots_[I];
    }
    return nullptr;
  }
  void Place(Entry E) {
    const size_t Mask = Slots_.size() - 1;
    size_t I = Home(E.first);
    while (Slots_[I].first != nullptr) I = (I + 1) & Mask;
    Slots_[I] = std::move(E);
  }
  void Grow() {
    std::vector<Entry> Old(Slots_.empty() ? 16 : Slots_.size() * 2);
    Old.swap(Slots_);
    for (Entry &E : Old) {
      if (E.first != nullptr) Place(std::move(E));
    }
  }

  std::vector<Entry> Slots_;
  size_t Used_ = 0;
};

}  // namespace quilvane::host::net
