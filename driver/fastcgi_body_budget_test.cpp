#include "driver/fastcgi_body_budget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace trvk {
namespace {

constexpr std::size_t kKiB = 1024;
using Bodies = std::vector<FastCgiBodyBudget::Body>;

// Bodies as the budget sees them: addresses that stand for connections.
struct Fixture {
  FastCgiBodyBudget budget{1024 * kKiB};
  int a = 0, b = 0, c = 0;
  Bodies resumed;
  Bodies handBack() { return std::exchange(resumed, {}); }
};

// Bodies within the budget take it; past it they wait, in the order they
// asked, even one that would fit behind one that does not; a body larger
// than the whole budget is taken when no other holds any.
TEST(FastCgiBodyBudgetTest, BodiesWaitInTheOrderTheyAsked) {
  Fixture f;
  EXPECT_TRUE(f.budget.take(&f.a, 0, 768 * kKiB, &f.resumed));
  EXPECT_FALSE(f.budget.take(&f.b, 0, 512 * kKiB, &f.resumed));
  EXPECT_FALSE(f.budget.take(&f.c, 0, 64 * kKiB, &f.resumed)) << "it passed the one before it";
  EXPECT_EQ(f.handBack(), Bodies{});
  f.budget.give(&f.a, 768 * kKiB, &f.resumed);
  EXPECT_EQ(f.handBack(), (Bodies{&f.b, &f.c}));
  EXPECT_EQ(f.budget.collect(&f.b), 512 * kKiB);
  EXPECT_EQ(f.budget.collect(&f.b), 0u) << "a grant is collected once";
  EXPECT_EQ(f.budget.collect(&f.c), 64 * kKiB);
  EXPECT_EQ(f.budget.held(), 576 * kKiB);
  f.budget.give(&f.b, 512 * kKiB, &f.resumed);
  f.budget.give(&f.c, 64 * kKiB, &f.resumed);
  EXPECT_TRUE(f.budget.take(&f.a, 0, 3 * 1024 * kKiB, &f.resumed)) << "alone, past the whole budget";
  EXPECT_EQ(f.budget.peak(), 3 * 1024 * kKiB);
}

// Two bodies of unknown length that hold the whole budget between them and
// both ask for more: once the second asks, every byte held waits, so the
// first goes on past the budget, at once and for each further ask, while
// the second waits; the second goes on past it only once the first's bytes
// are back, not merely once the first is whole.
TEST(FastCgiBodyBudgetTest, OneBodyAtATimeGoesOnPastTheBudgetWhenAllThatHoldItWait) {
  Fixture f;
  ASSERT_TRUE(f.budget.take(&f.a, 0, 512 * kKiB, &f.resumed));
  ASSERT_TRUE(f.budget.take(&f.b, 0, 512 * kKiB, &f.resumed));
  EXPECT_FALSE(f.budget.take(&f.a, 512 * kKiB, 512 * kKiB, &f.resumed));
  EXPECT_EQ(f.handBack(), Bodies{}) << "b still reads: its bytes may come back";
  EXPECT_FALSE(f.budget.take(&f.b, 512 * kKiB, 512 * kKiB, &f.resumed));
  EXPECT_EQ(f.handBack(), Bodies{&f.a});
  EXPECT_EQ(f.budget.collect(&f.a), 512 * kKiB);
  EXPECT_TRUE(f.budget.take(&f.a, 1024 * kKiB, 1024 * kKiB, &f.resumed)) << "the overdraft body";
  EXPECT_EQ(f.budget.held(), 2560 * kKiB);
  f.budget.finish(&f.a, &f.resumed);
  EXPECT_EQ(f.handBack(), Bodies{}) << "a's bytes are still held while it is served";
  f.budget.give(&f.a, 2048 * kKiB, &f.resumed);
  EXPECT_EQ(f.handBack(), Bodies{&f.b});
  EXPECT_EQ(f.budget.collect(&f.b), 512 * kKiB);
  EXPECT_EQ(f.budget.held(), 1024 * kKiB);
}

// The last body that holds bytes and reads, asking for more while the
// others wait, is the one that would never get them: it goes on itself when
// it is the queue's first, and otherwise lets the first go on.
TEST(FastCgiBodyBudgetTest, TheLastReaderToWaitLetsTheFirstWaiterGoOn) {
  const struct {
    const char* name;
    bool secondAsksFirst;
  } cases[] = {{"it is the first to wait", false}, {"another waits before it", true}};
  for (const auto& k : cases) {
    Fixture f;
    ASSERT_TRUE(f.budget.take(&f.a, 0, 1024 * kKiB, &f.resumed));
    if (k.secondAsksFirst) {
      EXPECT_FALSE(f.budget.take(&f.b, 0, 256 * kKiB, &f.resumed)) << k.name;
      EXPECT_FALSE(f.budget.take(&f.a, 1024 * kKiB, 1024 * kKiB, &f.resumed)) << k.name;
      EXPECT_EQ(f.handBack(), Bodies{&f.b}) << k.name;
      EXPECT_EQ(f.budget.collect(&f.b), 256 * kKiB) << k.name;
    } else {
      EXPECT_TRUE(f.budget.take(&f.a, 1024 * kKiB, 1024 * kKiB, &f.resumed)) << k.name;
      EXPECT_EQ(f.handBack(), Bodies{}) << k.name;
      EXPECT_EQ(f.budget.collect(&f.a), 0u) << k.name << ": granted at once is no hand-back";
    }
  }
}

}  // namespace
}  // namespace trvk
