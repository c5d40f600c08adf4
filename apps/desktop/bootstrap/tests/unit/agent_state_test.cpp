// The signed-in account and its generation.
#include <gtest/gtest.h>

#include "agent/state.hpp"

namespace orvane::agent {
namespace {

struct AccountStep {
  std::optional<std::string> set;
  std::uint64_t generation;  // after the step
};

TEST(LocalMachineState, GenerationCountsChangesOnly) {
  LocalMachineState state("https://tovin.test");
  EXPECT_EQ(state.agent_origin(), "https://tovin.test");
  EXPECT_EQ(state.current_account(), std::nullopt);
  const AccountStep steps[] = {
      {std::nullopt, 0},                 // none to none
      {"user-a", 1},                     // none to an id
      {"user-a", 1},                     // the same id again
      {"user-b", 2},                     // one id to another
      {std::nullopt, 3},                 // an id to none
      {std::nullopt, 3}, {"user-b", 4},  // signing in again as the same id is a change
      {"User-B", 5},                     // compared byte for byte
  };
  for (const auto& step : steps) {
    state.set_account(step.set);
    auto account = state.current_account();
    if (step.set) {
      ASSERT_TRUE(account);
      EXPECT_EQ(*account, (LocalAccount{*step.set, step.generation}));
    } else {
      EXPECT_EQ(account, std::nullopt);
    }
  }
}

TEST(LocalMachineState, ACopyFromBeforeSignOutAndInDiffers) {
  LocalMachineState state("https://tovin.test");
  state.set_account("user-a");
  auto before = *state.current_account();
  state.set_account(std::nullopt);
  state.set_account("user-a");
  auto after = *state.current_account();
  EXPECT_EQ(after.generation, before.generation + 2);
  EXPECT_NE(after, before);
}

TEST(LocalMachineState, SetAccountDoesNotWaitForTheFolderLock) {
  LocalMachineState state("https://tovin.test");
  auto folders = state.folders().lock();
  state.set_account("user-a");
  EXPECT_EQ(state.current_account()->id, "user-a");
}

}  // namespace
}  // namespace orvane::agent
