#include "base/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::background();
  auto mid = Context::withCancel(root);
  auto leaf = Context::withCancel(mid);
  auto sibling = Context::withCancel(root);

  leaf->cancel();
  EXPECT_TRUE(leaf->done());
  EXPECT_FALSE(mid->done());

  mid->cancel(Error::New("stopping"));
  EXPECT_TRUE(mid->done());
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  // The leaf keeps its own first cause.
  EXPECT_TRUE(leaf->err().Is(errCanceled()));

  root->cancel();
  EXPECT_TRUE(sibling->done());
  EXPECT_TRUE(sibling->err().Is(errCanceled()));
}

TEST(Context, ChildOfCancelledParentStartsCancelledWithItsCause) {
  auto root = Context::background();
  Error cause = Error::New("signal");
  root->cancel(cause);
  auto child = Context::withCancel(root);
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->err().Is(cause));
}

TEST(Context, DeadlineEndsTheWaitAndTheChildren) {
  auto root = Context::background();
  auto timed = Context::withTimeout(root, 50ms);
  auto child = Context::withCancel(timed);
  auto start = clock::now();
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_LT(clock::now() - start, 4s);
  EXPECT_TRUE(timed->err().Is(errDeadlineExceeded()));
  EXPECT_TRUE(child->err().Is(errDeadlineExceeded()));
  EXPECT_FALSE(root->done());
  ASSERT_TRUE(child->deadline());
}

// Every open carries a deadline; over months that must not add threads.
TEST(Context, DeadlinesShareOneTimerThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  Context::withTimeout(Context::background(), 1h);  // the timer thread exists from here on
  const auto before = threads();
  for (int i = 0; i < 50; ++i) Context::withTimeout(Context::background(), 1h)->cancel();
  EXPECT_EQ(threads(), before);
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto ctx = Context::withDeadline(Context::background(), clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(ctx->err().Is(errDeadlineExceeded()));
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 50; ++round) {
    auto root = Context::background();
    std::vector<ContextPtr> kids;
    std::jthread canceller([&] { root->cancel(); });
    for (int i = 0; i < 20; ++i) kids.push_back(Context::withCancel(root));
    canceller.join();
    for (auto& k : kids) EXPECT_TRUE(k->done());
  }
}

TEST(Context, DestroyingChildWhileParentCancels) {
  for (int round = 0; round < 200; ++round) {
    auto root = Context::background();
    auto child = Context::withCancel(root);
    std::jthread t([&] { root->cancel(); });
    child.reset();
  }
}

}  // namespace
}  // namespace base
