#include "common/token_map.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// The map never looks inside a value, so tests use addresses of their own as values.
TokenEnvelope *Envelope(int &Slot) { return reinterpret_cast<TokenEnvelope *>(&Slot); }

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
  EFI_HTTP_TOKEN Tokens[4] = {};
  int Values[4] = {};
};

TEST_F(TokenMapTest, KeepsInsertionOrderAtBothEnds) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], Envelope(Values[2])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertHead(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(Map.Count, 3u);
  EXPECT_EQ(Keys(), (std::vector<EFI_HTTP_TOKEN *>{&Tokens[0], &Tokens[1], &Tokens[2]}));

  TokenMapItem *Found = TokenMapFindKey(&Map, &Tokens[1]);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Value, Envelope(Values[1]));
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[3]), nullptr);

  EXPECT_EQ(TokenMapRemoveTail(&Map), Envelope(Values[2]));
  EXPECT_EQ(TokenMapRemoveHead(&Map), Envelope(Values[0]));
  TokenMapRemoveItem(&Map, Found);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_EQ(TokenMapRemoveHead(&Map), nullptr) << "an empty map yields no value";
  EXPECT_EQ(TokenMapRemoveTail(&Map), nullptr);
}

TEST_F(TokenMapTest, FindsTheFirstOfEqualKeys) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[1])), EFI_SUCCESS);
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[0])->Value, Envelope(Values[0]));
}

TEST_F(TokenMapTest, RecyclesRemovedItemsWithoutAllocating) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().OutstandingCount(), kTokenMapGrowth) << "the first insertion stocks a batch";
  const uint64_t Before = HostPool().AllocationCount();
  for (int Round = 0; Round < 200; Round++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
    ASSERT_EQ(TokenMapRemoveTail(&Map), Envelope(Values[1]));
  }
  EXPECT_EQ(HostPool().AllocationCount(), Before);
  EXPECT_EQ(Map.Count, 1u);
}

TEST_F(TokenMapTest, GrowthStopsAtTheFirstFailedAllocation) {
  HostPool().FailNthAllocation(4);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], Envelope(Values[0])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().AllocationCount(), 4u) << "three items made, the fourth attempt failed";
  EXPECT_EQ(HostPool().OutstandingCount(), 3u);

  // The two spare items serve without allocating; the next insertion allocates a full batch.
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], Envelope(Values[1])), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], Envelope(Values[2])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().AllocationCount(), 4u);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[3], Envelope(Values[3])), EFI_SUCCESS);
  EXPECT_EQ(HostPool().OutstandingCount(), 3u + kTokenMapGrowth);
  EXPECT_EQ(Keys(),
            (std::vector<EFI_HTTP_TOKEN *>{&Tokens[0], &Tokens[1], &Tokens[2], &Tokens[3]}));
}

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
                  TokenMapRemoveItem(M, Item);
                  return EFI_SUCCESS;
                },
                &Seen),
            EFI_SUCCESS);
  EXPECT_EQ(Seen.Visited,
            (std::vector<EFI_HTTP_TOKEN *>{&Tokens[0], &Tokens[1], &Tokens[2], &Tokens[3]}));
  EXPECT_EQ(Map.Count, 0u);
}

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
  EXPECT_EQ(TokenMapIterate(
                &Empty, [](TokenMap *, TokenMapItem *, VOID *) { return EFI_ABORTED; }, nullptr),
            EFI_SUCCESS);
}

TEST_F(TokenMapTest, CleanFreesItemsOfBothListsButNotValues) {
  for (int I = 0; I < 3; I++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[I], Envelope(Values[I])), EFI_SUCCESS);
  }
  TokenMapRemoveHead(&Map);
  VOID *Value = nullptr;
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

}  // namespace
}  // namespace quilvane::test
