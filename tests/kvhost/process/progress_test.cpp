// The progress line's contents and the rule that nothing is drawn off a terminal.
#include "kvhost/process/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

namespace kvhost::process {
namespace {

// The time left is the remaining frames at the rate so far: 1 of 7201 in 1 s leaves 7200 s, shown
// as 2:00:00. The bar has at most 40 cells and shrinks with the width: at 40 columns the text
// takes 24 and brackets and spaces 4, which leaves 12 cells, 6 of them filled at 5/10.
TEST(ProgressBar, LineShowsDoneRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    double elapsed;
    int width;
    const char* line;
  } cases[] = {
      {0, 120, 0.0, 80, "[........................................]  0/120  0.0 fps"},
      {30, 120, 10.0, 80, "[##########..............................]  30/120  3.0 fps  0:30 left"},
      {120, 120, 61.0, 80,
       "[########################################]  120/120  2.0 fps  1:01 total"},
      {1, 7201, 1.0, 80,
       "[........................................]  1/7201  1.0 fps  2:00:00 left"},
      {5, 10, 1.0, 40, "[######......]  5/10  5.0 fps  0:01 left"},
      {5, 10, 1.0, 20, "5/10  5.0 fps  0:01 left"},  // too narrow for a bar
      {12, 0, 4.0, 80, "12 frames  3.0 fps"},        // length unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressBar::Line(c.done, c.total, c.elapsed, c.width), c.line);
  }
}

using ProgressOutput = testing::ScratchDir;

TEST_F(ProgressOutput, QuietWhenNotATerminal) {
  const int fd = ::open(Path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The bar's scope ends before the log is read, so anything its destructor wrote would show up
    // there too.
    ProgressBar bar(3, fd);
    EXPECT_FALSE(bar.Enabled());
    for (int i = 0; i < 3; ++i) bar.Advance();
  }
  ::close(fd);
  EXPECT_EQ(ReadBytes("log"), "");
}

}  // namespace
}  // namespace kvhost::process
