// The fold of the proxy's tallies on a running service's state: the groups' roots are discovered
// afresh at each fold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/statistics/tally.h"
#include "runtime/state/runtime_state.h"
#include "tests/support/store_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kAt = 1'700'000'000;

class TallyFold : public StoreTest {
 protected:
  void SetUp() override {
    open();
    repo_ = fs::canonical(work_.path()) / "widget";
    ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
    fs::create_directories(repo_ / "src");
    ASSERT_TRUE(change([&](Snapshot& s) { s.projects = {group("team", repo_.string())}; }).ok());
    state_ = std::make_unique<RuntimeState>(store_, dir_.path());
  }
  // The folder field of the one tally a fold of a request from `folder` adds.
  std::string folded_folder() {
    const RequestTallyKey key{.at = kAt, .account = "acct-1", .pool = "team", .client = "claude-code",
                              .folder = (repo_ / "src").string()};
    state_->pending_tallies()->record(key, {.status = 200});
    const auto before = state_->statistics().content()->tallies;
    state_->fold_proxy_tallies();
    const auto after = state_->statistics().content()->tallies;
    for (const auto& [k, tally] : after) {
      auto found = before.find(k);
      if (found == before.end() || found->second.requests != tally.requests) return split_tab_fields(k)->folder;
    }
    return "(none)";
  }

  TempDir work_;
  fs::path repo_;
  std::unique_ptr<RuntimeState> state_;
};

TEST_F(TallyFold, AGroupFolderThatGainedARemoteCountsUnderItAtTheNextFold) {
  EXPECT_EQ(folded_folder(), repo_.string());
  const std::string remote = "git -C " + repo_.string() + " remote add origin https://github.com/acme/widget.git";
  ASSERT_EQ(std::system(remote.c_str()), 0);
  EXPECT_EQ(folded_folder(), "github.com/acme/widget");
}

}  // namespace
}  // namespace lanternwick::testing
