#include "companionapi/job_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fakes/fake_clock.hpp"

namespace glowdeck::companionapi {
namespace {

// A job with a list and an optional part, the shapes a copy must not share.
struct TestJob {
  std::string ID;
  Time StartedAt{};
  std::vector<std::string> Logs;
  std::shared_ptr<std::string> Error;
};

TestJob CloneJob(const TestJob& job) {
  TestJob copy = job;
  if (job.Error) copy.Error = std::make_shared<std::string>(*job.Error);
  return copy;
}

class JobStoreTest : public ::testing::Test {
 protected:
  glowdeck::testing::FakeClock clock_{FromUnix(1767225600, 5)};
  JobStore<TestJob> store_{CloneJob, [](const TestJob& j) { return j.StartedAt; }, clock_};

  TestJob Start(Time started) {
    return store_.Create("theme-install", [&](const std::string& id) {
      return TestJob{.ID = id, .StartedAt = started, .Logs = {"queued"}};
    });
  }
};

TEST_F(JobStoreTest, IdsCountPerStoreAndNeverRepeat) {
  // The clock does not move: same nanosecond, distinct ids.
  EXPECT_EQ(Start(clock_.Now()).ID, "theme-install-1767225600000000005-1");
  EXPECT_EQ(Start(clock_.Now()).ID, "theme-install-1767225600000000005-2");
  JobStore<TestJob> other(
      CloneJob, [](const TestJob& j) { return j.StartedAt; }, clock_);
  auto job = other.Create("firmware-update", [](const std::string& id) { return TestJob{.ID = id}; });
  EXPECT_EQ(job.ID, "firmware-update-1767225600000000005-1");
}

TEST_F(JobStoreTest, CopiesAreIsolatedFromTheStore) {
  TestJob created = Start(clock_.Now());
  created.Logs.push_back("changed copy");
  store_.Update(created.ID, [](TestJob& j) { j.Error = std::make_shared<std::string>("boom"); });

  auto snap = store_.Snapshot(created.ID);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Logs, std::vector<std::string>{"queued"});
  snap->Logs.push_back("changed snapshot");
  *snap->Error = "changed";

  auto again = store_.Snapshot(created.ID);
  EXPECT_EQ(again->Logs, std::vector<std::string>{"queued"});
  EXPECT_EQ(*again->Error, "boom");
}

TEST_F(JobStoreTest, UnknownIdsAndEmptyStore) {
  EXPECT_FALSE(store_.Latest());
  EXPECT_FALSE(store_.Snapshot("theme-install-1-1"));
  bool ran = false;
  store_.Update("theme-install-1-1", [&](TestJob&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(store_.Find([](const TestJob&) { return true; }));
}

TEST_F(JobStoreTest, LatestIsByStartTimeNotCreationOrder) {
  const Time ten = FromUnix(1767261600);  // 10:00
  auto at = [ten](int minutes) { return ten + std::chrono::minutes(minutes); };
  // The latest start is first, in the middle and last in creation (and id)
  // order, and among more than nine jobs (ids "-10" sort before "-2").
  const std::vector<std::vector<int>> orders = {
      {5, 0, 1}, {0, 9, 1}, {1, 0, 7}, {3, 2, 1, 0, 4, 6, 5, 8, 7, 9, 12, 10, 11}, {3, 2, 1, 0, 4, 6, 5, 8, 7, 20, 9}};
  for (const auto& starts : orders) {
    JobStore<TestJob> store{CloneJob, [](const TestJob& j) { return j.StartedAt; }, clock_};
    std::string want;
    int latest = -1;
    for (int minutes : starts) {
      TestJob job = store.Create("theme-install", [&](const std::string& id) {
        return TestJob{.ID = id, .StartedAt = at(minutes)};
      });
      if (minutes > latest) {
        latest = minutes;
        want = job.ID;
      }
    }
    auto got = store.Latest();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, want) << ::testing::PrintToString(starts);
    EXPECT_EQ(got->StartedAt, at(latest));
  }

  // The start time as it stands now counts, not the one the job was made with.
  TestJob first = Start(at(5));
  TestJob second = Start(at(0));
  EXPECT_EQ(store_.Latest()->ID, first.ID);
  store_.Update(second.ID, [&](TestJob& j) { j.StartedAt = at(6); });
  EXPECT_EQ(store_.Latest()->ID, second.ID);
  // Hours later, finished jobs are all still there.
  clock_.Advance(std::chrono::hours(12));
  EXPECT_TRUE(store_.Snapshot(first.ID));
  EXPECT_EQ(store_.Find([&](const TestJob& j) { return j.StartedAt == at(5); })->ID, first.ID);
}

}  // namespace
}  // namespace glowdeck::companionapi
