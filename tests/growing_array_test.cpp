// The array of the large tables: its elements survive growth from the heap
// into mapped room and on within it, with pages asked for ahead or not.
#include "base/growing_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vesk {
namespace {

struct Item {
  uint32_t a = 7;
  uint16_t b = 0;
  uint8_t c = 0;
};

// Fills an array to several MiB by each of the ways it grows and checks
// every element against a vector filled alike.
void FillAndCompare() {
  GrowingArray<Item> array;
  std::vector<Item> expected;
  uint32_t n = 0;
  while (array.size() * sizeof(Item) < 3 * room::kMappedFrom) {
    switch (n % 3) {
      case 0: array.push_back(Item{n, 1, 2}); expected.push_back(Item{n, 1, 2}); break;
      case 1: array.emplace_back() = Item{n, 3, 4}; expected.push_back(Item{n, 3, 4}); break;
      default: {
        const Item run[3] = {{n, 5, 6}, {n + 1, 5, 6}, {n + 2, 5, 6}};
        array.Append(run, 3);
        expected.insert(expected.end(), run, run + 3);
      }
    }
    ++n;
  }
  array.resize(array.size() + 1000);
  expected.resize(expected.size() + 1000);
  ASSERT_EQ(array.size(), expected.size());
  const GrowingArray<Item> copy = array;
  GrowingArray<Item> moved = std::move(array);
  for (const GrowingArray<Item>* a : {&copy, static_cast<const GrowingArray<Item>*>(&moved)}) {
    ASSERT_EQ(a->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const Item& x = (*a)[i];
      ASSERT_TRUE(x.a == expected[i].a && x.b == expected[i].b && x.c == expected[i].c) << "element " << i;
    }
  }
  // Emptied, it is filled again in the room it has.
  moved.clear();
  moved.resize(10, Item{1, 2, 3});
  EXPECT_EQ(moved[9].b, 2);
  EXPECT_TRUE(copy.size() == expected.size() && copy.back().a == expected.back().a);
}

TEST(GrowingArray, KeepsItsElementsAsItGrows) { FillAndCompare(); }

TEST(GrowingArray, KeepsItsElementsWithPagesAskedForAhead) {
  const room::Filler filler(true);
  FillAndCompare();
  // A second filler while one runs does nothing.
  const room::Filler second(true);
  FillAndCompare();
}

}  // namespace
}  // namespace vesk
