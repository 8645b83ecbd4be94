#include "output/jobs.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "manual_clock.h"
#include "output/folders.h"
#include "output/names.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::eventually;
using test::TempDir;


TEST(JobTableTest, StartGivesFreshIdentifiersAndStagingFolders) {
  JobTable table(std::chrono::hours(1), steadyClock());
  std::string a, b;
  ASSERT_FALSE(table.startJob("", false, "/out", &a));
  ASSERT_FALSE(table.startJob("pics", true, "/out2", &b));
  const std::regex form("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);

  std::shared_ptr<job> ja, jb;
  ASSERT_FALSE(table.getJob(a, &ja));
  ASSERT_FALSE(table.getJob(b, &jb));
  EXPECT_NE(ja->dir, jb->dir);
  for (auto* j : {ja.get(), jb.get()}) {
    EXPECT_TRUE(test::exists(j->dir));
    EXPECT_EQ(j->dir.rfind(joinPath(tempRoot(), "vellora-job-"), 0), 0u) << j->dir;
  }
  EXPECT_EQ(jb->folder, "pics");
  EXPECT_TRUE(jb->zip);
  EXPECT_EQ(jb->outDir, "/out2");

  // Unknown identifiers: an error for a lookup, nothing at all for a drop.
  std::shared_ptr<job> none;
  EXPECT_EQ(table.getJob("", &none).message(), kJobGone);
  EXPECT_EQ(table.getJob(a + "0", &none).message(), kJobGone);
  table.dropJob("0123456789abcdef01234567");
  EXPECT_EQ(table.size(), 2u);

  // A drop of a job nobody is working on deletes its folder at once.
  const std::string dir = ja->dir;
  ja.reset();
  table.dropJob(a);
  EXPECT_FALSE(test::exists(dir));
  EXPECT_EQ(table.getJob(a, &none).message(), kJobGone);
  EXPECT_EQ(table.size(), 1u);
}

TEST(JobTableTest, ExpiryDropsEveryJobAndItsStagingFolder) {
  test::ManualClock clock;
  JobTable table(std::chrono::hours(2), clock);
  std::string idle, busy, late;
  ASSERT_FALSE(table.startJob("", false, "/out", &idle));
  ASSERT_FALSE(table.startJob("", false, "/out", &busy));
  clock.advance(std::chrono::minutes(30));
  ASSERT_FALSE(table.startJob("", false, "/out", &late));
  std::shared_ptr<job> i, b, l;
  ASSERT_FALSE(table.getJob(idle, &i));
  ASSERT_FALSE(table.getJob(busy, &b));
  ASSERT_FALSE(table.getJob(late, &l));
  const std::string idleDir = i->dir, busyDir = b->dir, lateDir = l->dir;
  i.reset();
  l.reset();
  // `b` stands for an add that is still receiving its file when the job
  // expires: the job leaves the table all the same, but its files stay
  // until that add is done with them.
  test::writeFile(busyDir + "/00000.png", "png");

  // A second short of the lifetime, every job is still open.
  clock.advance(std::chrono::minutes(90) - std::chrono::seconds(1));
  std::shared_ptr<job> some;
  EXPECT_FALSE(table.getJob(idle, &some));
  some.reset();
  EXPECT_EQ(table.size(), 3u);

  // At the lifetime, the first two are gone at once, whether or not the
  // timer has come to them; the one started later stays.
  clock.advance(std::chrono::seconds(1));
  std::shared_ptr<job> none;
  EXPECT_EQ(table.getJob(idle, &none).message(), kJobGone);
  EXPECT_EQ(table.getJob(busy, &none).message(), kJobGone);
  EXPECT_FALSE(table.getJob(late, &some));
  some.reset();
  EXPECT_FALSE(test::exists(idleDir));
  EXPECT_TRUE(b->dropped);
  EXPECT_TRUE(test::exists(busyDir + "/00000.png"));
  b.reset();
  EXPECT_FALSE(test::exists(busyDir));

  // The timer drops a job that nobody asks for again.
  clock.advance(std::chrono::minutes(30));
  ASSERT_TRUE(eventually([&] { return table.size() == 0; }));
  EXPECT_TRUE(eventually([&] { return !test::exists(lateDir); }));
}

}  // namespace
}  // namespace vellora
