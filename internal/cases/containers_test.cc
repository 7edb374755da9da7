#include "internal/cases/containers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"

namespace pel::cases {
namespace {

// Copies of an index share its maps: a value replaced in a copy shows through
// every way of reading the copy and never in the map it was copied from.
TEST(SharedMap, AReplacedValueShowsOnlyInItsCopy) {
  sharedMap<std::string, int> a = {{"k1", 1}, {"k2", 2}, {"k3", 3}};
  sharedMap<std::string, int> b = a;
  b.replace("k2", 20);
  b.replace("k4", 4);  // a key the shared map lacks gives the copy its own
  sharedMap<std::string, int> c = b;
  c.replace("k1", 10);
  auto dump = [](const sharedMap<std::string, int>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + " ";
    return out;
  };
  EXPECT_EQ(dump(a), "k1=1 k2=2 k3=3 ");
  EXPECT_EQ(dump(b), "k1=1 k2=20 k3=3 k4=4 ");
  EXPECT_EQ(dump(c), "k1=10 k2=20 k3=3 k4=4 ");
  EXPECT_EQ(c.find("k1")->second, 10);
  EXPECT_EQ(c.at("k2"), 20);
  EXPECT_TRUE(c.find("k9") == c.end());
  EXPECT_EQ(a.find("k1")->second, 1);
  base::Json j = c;
  EXPECT_EQ(j.dump(), R"({"k1":10,"k2":20,"k3":3,"k4":4})");
  c["k3"] = 30;  // a change by reference folds the replaced values in
  EXPECT_EQ(dump(c), "k1=10 k2=20 k3=30 k4=4 ");
  EXPECT_EQ(dump(b), "k1=1 k2=20 k3=3 k4=4 ");
  EXPECT_FALSE(b == c);
  c["k3"] = 3;
  c.replace("k1", 1);
  EXPECT_TRUE(b == c);
}

// Past the values it keeps beside the shared map, a copy takes a map of its
// own, with every value replaced so far in it.
TEST(SharedMap, ManyReplacedValuesFoldIntoAMapOfTheCopysOwn) {
  std::map<int, int> plain;
  for (int i = 0; i < 1000; ++i) plain[i] = i;
  const sharedMap<int, int> a(plain);
  sharedMap<int, int> b = a;
  for (int i = 0; i < 1000; i += 2) b.replace(i, -i);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(a.at(i), i);
    ASSERT_EQ(b.at(i), i % 2 ? i : -i);
    ASSERT_EQ(b.find(i)->second, i % 2 ? i : -i);
  }
  EXPECT_EQ(b.size(), 1000u);
}

TEST(Shared, AChangeCopiesOnlyAValueOthersShare) {
  shared<std::map<std::string, int>> a(std::map<std::string, int>{{"x", 1}});
  const auto b = a;
  const std::map<std::string, int>* before = &a.get();
  a.edit()["x"] = 2;
  EXPECT_NE(&a.get(), before) << "shared with b: copied";
  EXPECT_EQ(b.at("x"), 1);
  EXPECT_EQ(a.at("x"), 2);
  const std::map<std::string, int>* own = &a.get();
  a.edit()["y"] = 3;
  EXPECT_EQ(&a.get(), own) << "its own: changed in place";
  shared<std::map<std::string, int>> none;
  EXPECT_TRUE(none.empty());
  none.edit()["z"] = 1;
  using table = shared<std::map<std::string, int>>;
  EXPECT_TRUE(table().empty()) << "the empty value every new one starts from stays empty";
}

TEST(SharedList, AnItemPutInPlaceLeavesTheOtherListsItem) {
  sharedList<std::string> a;
  a.push_back(std::string("one"));
  a.push_back(std::string("two"));
  sharedList<std::string> b = a;
  b.replace(1, "deux");
  EXPECT_EQ(a[1], "two");
  EXPECT_EQ(b[1], "deux");
  EXPECT_EQ(a.share(0), b.share(0)) << "the item left alone is one for both";
  std::string all;
  for (const auto& s : b) all += s + " ";
  EXPECT_EQ(all, "one deux ");
}

TEST(KeyedList, FindsOnlyTheWholeKey) {
  keyedList<int> l;
  l.assign({{"sr:2", 2}, {"sr:10", 10}, {"msg:c/1", 1}, {"sr:1", 11}});
  std::string order;
  for (const auto& [k, v] : l) order += std::string(k) + " ";
  EXPECT_EQ(order, "msg:c/1 sr:1 sr:10 sr:2 ");
  struct row {
    const char* key;
    int want;  // -1: absent
  };
  for (const row& r : {row{"sr:1", 11}, row{"sr:10", 10}, row{"sr:", -1}, row{"sr:100", -1}, row{"", -1},
                       row{"msg:c/1", 1}, row{"zz", -1}}) {
    SCOPED_TRACE(r.key);
    auto it = l.find(r.key);
    if (r.want < 0) {
      EXPECT_TRUE(it == l.end());
      EXPECT_FALSE(l.contains(r.key));
    } else {
      ASSERT_TRUE(it != l.end());
      EXPECT_EQ(it->second, r.want);
    }
  }
}

// Every key is found whatever its hash shares with others, the first value
// filed under a key stays, and growing keeps them all.
TEST(FlatTable, KeepsEveryKeyThroughCollisionsAndGrowth) {
  struct fewHashes {
    uint64_t operator()(int64_t id) const { return static_cast<uint64_t>(id % 3); }
  };
  struct row {
    const char* label;
    bool collide;
  };
  for (const row& r : {row{"spread hashes", false}, row{"three hashes for all keys", true}}) {
    SCOPED_TRACE(r.label);
    FlatTable<int64_t, int, fewHashes> few;
    IDTable<int> spread;
    EXPECT_EQ(spread.find(1), nullptr) << "an empty table";
    for (int64_t id = 1; id <= 500; ++id) {
      if (r.collide) {
        few.emplace(id * 7, static_cast<int>(id));
      } else {
        spread.emplace(id * 7, static_cast<int>(id));
      }
    }
    auto find = [&](int64_t k) { return r.collide ? few.find(k) : spread.find(k); };
    for (int64_t id = 1; id <= 500; ++id) {
      const int* v = find(id * 7);
      ASSERT_NE(v, nullptr) << id;
      ASSERT_EQ(*v, id);
      ASSERT_EQ(find(id * 7 + 1), nullptr) << id;
    }
    int& again = r.collide ? few.emplace(7, -1) : spread.emplace(7, -1);
    EXPECT_EQ(again, 1) << "the first value stays";
    EXPECT_EQ(r.collide ? few.size() : spread.size(), 500u);
  }
}

// Counts what is made and destroyed of its kind.
struct counted {
  static inline int made = 0, gone = 0;
  counted() { ++made; }
  ~counted() { ++gone; }
  std::string text;
};

TEST(Block, DestroysTheValuesItMadeAndNoOthers) {
  counted::made = counted::gone = 0;
  auto room = std::make_shared<blockRoom<counted>>();
  {
    block<counted> b(10, room);
    b.make(0).text = "first";
    b.make(7).text = std::string(100, 'x');  // a text of its own memory, freed with it
    EXPECT_EQ(b[0].text, "first");
  }
  EXPECT_EQ(counted::made, 2);
  EXPECT_EQ(counted::gone, 2);
}

// A block's room goes back to its keeper for the next block that fits, and
// a block that outlives the keeper gives its memory back itself.
TEST(Block, TheNextBlockTakesTheRoomOfTheLastWhenItFits) {
  struct row {
    const char* label;
    size_t n;
    bool same;
  };
  for (const row& r :
       {row{"as many values", 1000, true}, row{"fewer values, a room not many times too large", 900, true},
        row{"far fewer values", 10, false}, row{"more values than it holds", 5000, false}}) {
    SCOPED_TRACE(r.label);
    auto room = std::make_shared<blockRoom<counted>>();
    const counted* first = nullptr;
    {
      block<counted> b(1000, room);
      first = &b.make(0);
    }
    block<counted> next(r.n, room);
    EXPECT_EQ(&next.make(0) == first, r.same);
  }
  auto room = std::make_shared<blockRoom<counted>>();
  auto kept = std::make_unique<block<counted>>(100, room);
  kept->make(99).text = "outlives its room";
  room.reset();
  kept.reset();  // its memory is its own to free now
}

TEST(Block, ARoomComesBackFromTheThreadThatLetsGoOfTheBlock) {
  auto room = std::make_shared<blockRoom<counted>>();
  auto b = std::make_shared<block<counted>>(100, room);
  const counted* at = &b->make(0);
  std::thread([b = std::move(b)]() mutable { b.reset(); }).join();
  block<counted> next(100, room);
  EXPECT_EQ(&next.make(0), at);
}

}  // namespace
}  // namespace pel::cases
