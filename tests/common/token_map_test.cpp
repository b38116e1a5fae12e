/*
 * Tests the token map: an ordered list of token and envelope pairs with an index for lookups, a
 * cursor, and a store of removed items for reuse. Most tests run a short script on the fixture's
 * fresh map and check order, counts and the cursor. The host pool's counters show when memory is
 * really taken, and its injected failures show what a refused allocation leaves behind. One long
 * random test compares the map with a plain vector that holds the same entries. Including the
 * header first also proves that it compiles on its own.
 */
#include "common/token_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/list.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// The map never looks inside a value, so tests use addresses of their own as values.
TokenEnvelope *Envelope(int &Slot) { return reinterpret_cast<TokenEnvelope *>(&Slot); }

// The map is made after the base set-up and cleaned before the base tear-down, so its items go
// back to the pool while the host environment still stands.
class TokenMapTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    TokenMapInit(&Map);
  }
  void TearDown() override {
    TokenMapClean(&Map);
    HostTest::TearDown();
  }

  // Lists the keys from head to tail. The callback must be a plain function pointer, so the lambda
  // captures nothing and reaches the vector through Context.
  std::vector<EFI_HTTP_TOKEN *> Keys() {
    std::vector<EFI_HTTP_TOKEN *> Out;
    TokenMapIterate(
        &Map,
        [](TokenMap *, TokenMapItem *Item, VOID *Context) -> EFI_STATUS {
          static_cast<std::vector<EFI_HTTP_TOKEN *> *>(Context)->push_back(Item->Key);
          return EFI_SUCCESS;
        },
        &Out);
    return Out;
  }

  TokenMap Map;
  // Keys are compared by address, so these zeroed tokens are all different keys.
  EFI_HTTP_TOKEN Tokens[4] = {};
  int Values[4] = {};
};

TEST_F(TokenMapTest, KeepsInsertionOrderAtBothEnds) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], Envelope(Values[2])), EFI_SUCCESS);
  // Goes in last but at the head, so the order becomes 0, 1, 2 rather than that of the calls.
  ASSERT_EQ(TokenMapInsertHead(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(Map.Count, 3u);
  EXPECT_EQ(Keys(), (std::vector<EFI_HTTP_TOKEN *>{&Tokens[0], &Tokens[1], &Tokens[2]}));

  TokenMapItem *Found = TokenMapFindKey(&Map, &Tokens[1]);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Value, Envelope(Values[1]));
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[3]), nullptr);

  EXPECT_EQ(TokenMapRemoveTail(&Map), Envelope(Values[2]));
  EXPECT_EQ(TokenMapRemoveHead(&Map), Envelope(Values[0]));
  // Found was looked up before both its neighbours left; an item keeps its address until it is
  // removed itself.
  TokenMapRemoveItem(&Map, Found);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_EQ(TokenMapRemoveHead(&Map), nullptr) << "an empty map yields no value";
  EXPECT_EQ(TokenMapRemoveTail(&Map), nullptr);
}

// A key may be inserted twice: the map does not refuse it, and a lookup gives the item nearest the
// head.
TEST_F(TokenMapTest, FindsTheFirstOfEqualKeys) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[1])), EFI_SUCCESS);
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[0])->Value, Envelope(Values[0]));
}

TEST_F(TokenMapTest, RecyclesRemovedItemsWithoutAllocating) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  // One allocation for each item of the batch and one for the index.
  EXPECT_EQ(HostPool().OutstandingCount(), kTokenMapGrowth + 1)
      << "the first insertion stocks a batch and makes the index";
  const uint64_t Before = HostPool().AllocationCount();
  // Each round takes an item from the recycled ones and puts it back. At most two items are in the
  // map at once, so neither the items nor the index need more memory.
  for (int Round = 0; Round < 200; Round++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
    ASSERT_EQ(TokenMapRemoveTail(&Map), Envelope(Values[1]));
  }
  EXPECT_EQ(HostPool().AllocationCount(), Before);
  EXPECT_EQ(Map.Count, 1u);
}

TEST_F(TokenMapTest, GrowthStopsAtTheFirstFailedAllocation) {
  // Counted from this call on, so it hits the fourth item of the first batch; the three items
  // already made are kept and the insertion still succeeds.
  HostPool().FailNthAllocation(4);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().AllocationCount(), 5u)
      << "three items made, the fourth attempt failed, then the index";
  EXPECT_EQ(HostPool().OutstandingCount(), 3u + 1u);

  // The two spare items serve without allocating; the next insertion allocates a full batch.
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], Envelope(Values[2])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().AllocationCount(), 5u);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[3], Envelope(Values[3])), EFI_SUCCESS);
  // Three items from the cut batch, a full batch, and the same index, which still has room for
  // four items.
  EXPECT_EQ(HostPool().OutstandingCount(), 3u + kTokenMapGrowth + 1u);
  EXPECT_EQ(Keys(),
            (std::vector<EFI_HTTP_TOKEN *>{&Tokens[0], &Tokens[1], &Tokens[2], &Tokens[3]}));
}

// With not even one item made, the insertion gives up before it leaves an index or anything else
// in the pool.
TEST_F(TokenMapTest, InsertionFailsWhenNoItemCanBeAllocated) {
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(TokenMapInsertHead(&Map, &Tokens[0], Envelope(Values[0])), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(HostPool().OutstandingCount(), 0u);
}

TEST_F(TokenMapTest, IterationToleratesRemovalOfTheVisitedItem) {
  for (int I = 0; I < 4; I++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[I], Envelope(Values[I])), EFI_SUCCESS);
  }
  struct Walk {
    std::vector<EFI_HTTP_TOKEN *> Visited;
  } Seen;
  // Removes every visited item: each removal moves the item onto the recycle list, which must
  // not lead the walk there.
  EXPECT_EQ(TokenMapIterate(
                &Map,
                [](TokenMap *M, TokenMapItem *Item, VOID *Context) -> EFI_STATUS {
                  static_cast<Walk *>(Context)->Visited.push_back(Item->Key);
                  // Relinks the visited item while the walk stands on it. A walk that read the
                  // next link only after the callback would wander into the recycle list.
                  TokenMapRemoveItem(M, Item);
                  return EFI_SUCCESS;
                },
                &Seen),
            EFI_SUCCESS);
  EXPECT_EQ(Seen.Visited,
            (std::vector<EFI_HTTP_TOKEN *>{&Tokens[0], &Tokens[1], &Tokens[2], &Tokens[3]}));
  EXPECT_EQ(Map.Count, 0u);
}

// The callback sees Tokens[0], answers with a warning and is called again; at Tokens[1] it returns
// an error, which becomes the walk's own result. Hence two calls although the map holds four
// items.
TEST_F(TokenMapTest, FirstErrorStopsTheWalk) {
  for (int I = 0; I < 4; I++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[I], Envelope(Values[I])), EFI_SUCCESS);
  }
  struct Walk {
    EFI_HTTP_TOKEN *StopAt;
    int Calls = 0;
  } Stop{&Tokens[1]};
  EXPECT_EQ(TokenMapIterate(
                &Map,
                [](TokenMap *, TokenMapItem *Item, VOID *Context) -> EFI_STATUS {
                  auto *W = static_cast<Walk *>(Context);
                  W->Calls++;
                  if (Item->Key == W->StopAt) return EFI_ABORTED;
                  return EFI_WARN_STALE_DATA;  // a warning does not stop the walk
                },
                &Stop),
            EFI_ABORTED);
  EXPECT_EQ(Stop.Calls, 2);

  TokenMap Empty;
  TokenMapInit(&Empty);
  // The callback would abort, so success shows that it is not called for an empty map.
  EXPECT_EQ(TokenMapIterate(
                &Empty, [](TokenMap *, TokenMapItem *, VOID *) { return EFI_ABORTED; }, nullptr),
            EFI_SUCCESS);
}

TEST_F(TokenMapTest, CleanFreesItemsOfBothListsButNotValues) {
  for (int I = 0; I < 3; I++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[I], Envelope(Values[I])), EFI_SUCCESS);
  }
  // Puts one item on the recycle list, so that the clean below has items in both lists to free.
  TokenMapRemoveHead(&Map);
  VOID *Value = nullptr;
  // Taken from the same pool as the items, so that a clean which freed values too would show in
  // the outstanding count.
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 16, &Value), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[3], static_cast<TokenEnvelope *>(Value)), EFI_SUCCESS);

  TokenMapClean(&Map);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(HostPool().OutstandingCount(), 1u) << "only the value is left";
  EXPECT_EQ(gBS->FreePool(Value), EFI_SUCCESS);

  // A cleaned map works again.
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(Map.Count, 1u);
}

// The index answers as the walks of the items from the head do, over random traffic in which
// keys and events repeat and the tables grow and shrink their clusters.
TEST_F(TokenMapTest, IndexAnswersAsTheWalksDo) {
  struct Entry {
    EFI_HTTP_TOKEN *Key;
    TokenEnvelope *Value;
    bool Settled;
  };
  std::vector<Entry> Model;  // head first
  EFI_HTTP_TOKEN Pool[24] = {};
  int Slots[8] = {};
  for (size_t I = 0; I < std::size(Pool); I++) {
    // 24 tokens share 8 events, so three tokens, such as 0, 8 and 16, have the same event and
    // event lookups must choose among them.
    Pool[I].Event = reinterpret_cast<EFI_EVENT>(&Slots[I % std::size(Slots)]);  // shared events
  }
  std::mt19937 Random(15);
  auto Pick = [&](size_t N) { return static_cast<size_t>(Random() % N); };
  // Walks the links from the head, without the index under test. Index must be below the item
  // count, or the walk would end on the list's own head, which is no item.
  auto ItemAt = [&](size_t Index) {
    LIST_ENTRY *Link = Map.Used.ForwardLink;
    for (size_t I = 0; I < Index; I++) Link = Link->ForwardLink;
    return BASE_CR(Link, TokenMapItem, Link);
  };
  for (int Step = 0; Step < 20000; Step++) {
    // Out of ten: 0 inserts at the head, 1 to 3 at the tail, 4 and 5 remove an end, 6 removes any
    // item, 7 settles one, and 8 and 9 look up. Insertions outnumber removals by four to three, so
    // the map slowly grows.
    const size_t Action = Pick(10);
    // An empty model forces an insertion, so the branches below can rely on at least one entry.
    if (Action < 4 || Model.empty()) {
      EFI_HTTP_TOKEN *Key = &Pool[Pick(std::size(Pool))];
      TokenEnvelope *Value = Envelope(Values[Pick(4)]);
      const bool AtHead = Action == 0;
      ASSERT_EQ(
          AtHead ? TokenMapInsertHead(&Map, Key, Value) : TokenMapInsertTail(&Map, Key, Value),
          EFI_SUCCESS);
      if (AtHead) {
        Model.insert(Model.begin(), {Key, Value, false});
      } else {
        Model.push_back({Key, Value, false});
      }
    } else if (Action == 4) {
      EXPECT_EQ(TokenMapRemoveHead(&Map), Model.front().Value);
      Model.erase(Model.begin());
    } else if (Action == 5) {
      EXPECT_EQ(TokenMapRemoveTail(&Map), Model.back().Value);
      Model.pop_back();
    } else if (Action == 6) {
      const size_t Index = Pick(Model.size());
      // The item is found by its position before the model drops the entry; both sides must lose
      // the same position.
      TokenMapRemoveItem(&Map, ItemAt(Index));
      Model.erase(Model.begin() + static_cast<ptrdiff_t>(Index));
    } else if (Action == 7) {
      const size_t Index = Pick(Model.size());
      // May pick an item that is settled already; the Unsettled check below then requires the
      // count to stay as it was.
      TokenMapSettleItem(&Map, ItemAt(Index));
      Model[Index].Settled = true;
    } else {
      EFI_HTTP_TOKEN *Key = &Pool[Pick(std::size(Pool))];
      auto ByKey =
          std::find_if(Model.begin(), Model.end(), [&](const Entry &E) { return E.Key == Key; });
      // Unlike the key search, this one skips settled entries: a settled item can still be found
      // by key but no longer by event.
      auto ByEvent = std::find_if(Model.begin(), Model.end(), [&](const Entry &E) {
        return !E.Settled && E.Key->Event == Key->Event;
      });
      TokenMapItem *Found = TokenMapFindKey(&Map, Key);
      ASSERT_EQ(Found == nullptr, ByKey == Model.end()) << "step " << Step;
      // Compares the item itself, not just its key, so a later duplicate would fail.
      if (Found != nullptr) EXPECT_EQ(Found, ItemAt(ByKey - Model.begin()));
      Found = TokenMapFindEvent(&Map, Key->Event);
      ASSERT_EQ(Found == nullptr, ByEvent == Model.end()) << "step " << Step;
      if (Found != nullptr) EXPECT_EQ(Found, ItemAt(ByEvent - Model.begin()));
    }
    ASSERT_EQ(Map.Count, Model.size());
    ASSERT_EQ(Map.Unsettled,
              static_cast<uint64_t>(std::count_if(Model.begin(), Model.end(),
                                                  [](const Entry &E) { return !E.Settled; })));
  }
  std::vector<EFI_HTTP_TOKEN *> Want;
  for (const Entry &E : Model) Want.push_back(E.Key);
  EXPECT_EQ(Keys(), Want);
}

// An index that cannot grow refuses the insertion and leaves the map as it was.
TEST_F(TokenMapTest, InsertionFailsWhenTheIndexCannotGrow) {
  // Six items are the most the first index takes, and spare items from the first batch remain, so
  // the next allocation is the one for a larger index.
  EFI_HTTP_TOKEN Many[6] = {};
  for (EFI_HTTP_TOKEN &Token : Many) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Token, Envelope(Values[0])), EFI_SUCCESS);
  }
  const uint64_t Outstanding = HostPool().OutstandingCount();
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(TokenMapInsertHead(&Map, &Tokens[0], Envelope(Values[1])), EFI_OUT_OF_RESOURCES)
      << "a seventh item needs a larger index";
  // The item set aside for the failed insertion is not lost, and no half-made index stays behind.
  EXPECT_EQ(HostPool().OutstandingCount(), Outstanding);
  EXPECT_EQ(Map.Count, 6u);
  // A head insertion would have moved the cursor to the new item; the refused one must leave it on
  // the first.
  EXPECT_EQ(Map.Cursor, TokenMapFindKey(&Map, &Many[0]));
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[0]), nullptr);
  for (EFI_HTTP_TOKEN &Token : Many) EXPECT_NE(TokenMapFindKey(&Map, &Token), nullptr);

  // The injected failure strikes once, so the same call now succeeds.
  ASSERT_EQ(TokenMapInsertHead(&Map, &Tokens[0], Envelope(Values[1])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().OutstandingCount(), Outstanding)
      << "the old index went, a spare item served";
  EXPECT_EQ(Keys().front(), &Tokens[0]);
}

// The cursor never lies past an item inserted since the owner moved it.
TEST_F(TokenMapTest, CursorStaysBeforeEveryItemNotPassed) {
  // The first item in an empty map takes the cursor.
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(Map.Cursor, TokenMapFindKey(&Map, &Tokens[0]));
  Map.Cursor = nullptr;  // the owner passed every item
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
  TokenMapItem *Second = TokenMapFindKey(&Map, &Tokens[1]);
  EXPECT_EQ(Map.Cursor, Second) << "a tail insertion behind a cursor at the end";
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], Envelope(Values[2])), EFI_SUCCESS);
  EXPECT_EQ(Map.Cursor, Second) << "an item behind the cursor leaves it";
  TokenMapRemoveItem(&Map, Second);
  EXPECT_EQ(Map.Cursor, TokenMapFindKey(&Map, &Tokens[2])) << "moved off an item that leaves";
  // The order is now 3, 0, 2. The cursor goes back to the head because the new item lies before
  // where it stood.
  ASSERT_EQ(TokenMapInsertHead(&Map, &Tokens[3], Envelope(Values[3])), EFI_SUCCESS);
  EXPECT_EQ(Map.Cursor, TokenMapFindKey(&Map, &Tokens[3])) << "back onto a new head";
  // Removes 2, then 3, on which the cursor stands, then 0; with nothing left to point to, the
  // cursor ends as null.
  TokenMapRemoveTail(&Map);
  TokenMapRemoveHead(&Map);
  TokenMapRemoveHead(&Map);
  EXPECT_EQ(Map.Cursor, nullptr);
}

}  // namespace
}  // namespace quilvane::test
