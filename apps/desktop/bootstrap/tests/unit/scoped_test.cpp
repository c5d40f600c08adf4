// The scoped-handle owner: each handle is freed once, by its own free function, whatever way the
// owner lets go of it.
#include "base/scoped.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace orvane {
namespace {

struct Handle {
  int id;
};

std::vector<int> freed;
void free_handle(Handle* handle) { freed.push_back(handle->id); }
using Owned = Scoped<Handle, free_handle>;

class ScopedHandle : public ::testing::Test {
 protected:
  void SetUp() override { freed.clear(); }
};

TEST_F(ScopedHandle, FreesOnceWhenItsOwnerEnds) {
  Handle a{1};
  {
    Owned owner(&a);
    EXPECT_EQ(owner.get(), &a);
    EXPECT_EQ(owner->id, 1);
  }
  EXPECT_EQ(freed, std::vector<int>{1});
  {
    Owned empty;
    EXPECT_FALSE(empty);
  }
  EXPECT_EQ(freed, std::vector<int>{1});
}

TEST_F(ScopedHandle, MovesCarryOwnership) {
  static_assert(!std::is_copy_constructible_v<Owned> && !std::is_copy_assignable_v<Owned>);
  Handle a{1}, b{2};
  {
    Owned first(&a);
    Owned second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), &a);
    Owned third(&b);
    third = std::move(second);  // b is freed: its owner takes a instead
    EXPECT_EQ(freed, std::vector<int>{2});
    EXPECT_EQ(third.get(), &a);
    auto& alias = third;
    third = std::move(alias);  // moving onto itself keeps the handle
    EXPECT_EQ(third.get(), &a);
    EXPECT_EQ(freed, std::vector<int>{2});
  }
  EXPECT_EQ(freed, (std::vector<int>{2, 1}));
}

TEST_F(ScopedHandle, ResetReleaseAndOut) {
  Handle a{1}, b{2}, c{3};
  Owned owner(&a);
  owner.reset(&b);
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(owner.release(), &b);
  EXPECT_FALSE(owner);
  owner.reset();
  EXPECT_EQ(freed, std::vector<int>{1});  // a released handle is the caller's

  owner.reset(&a);
  Handle** slot = owner.out();  // what was held goes before the slot is lent
  EXPECT_EQ(freed, (std::vector<int>{1, 1}));
  *slot = &c;
  EXPECT_EQ(owner.get(), &c);
  owner.reset();
  EXPECT_EQ(freed, (std::vector<int>{1, 1, 3}));
}

}  // namespace
}  // namespace orvane
