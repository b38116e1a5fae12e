#include "host/net/pointer_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace quilvane::test {
namespace {

// Random insertions and removals agree with a map of the standard library, through growth and
// through removals that move the entries of a cluster back.
TEST(PointerMap, AgreesWithAStandardMap) {
  std::vector<int> Keys(300);
  std::map<const void *, int> Want;
  host::net::PointerMap<int> Map;
  std::mt19937 Random(7);
  for (int Step = 0; Step < 50000; Step++) {
    const void *Key = &Keys[Random() % Keys.size()];
    if (Random() % 3 != 0 && Want.count(Key) == 0) {
      Map.Insert(Key, Step);
      Want[Key] = Step;
    } else {
      Map.Erase(Key);
      Want.erase(Key);
    }
    ASSERT_EQ(Map.Size(), Want.size());
    const void *Probe = &Keys[Random() % Keys.size()];
    const int *Found = Map.Find(Probe);
    ASSERT_EQ(Found != nullptr, Want.count(Probe) != 0) << "step " << Step;
    if (Found != nullptr) EXPECT_EQ(*Found, Want[Probe]);
  }
}

}  // namespace
}  // namespace quilvane::test
