// Standard input's pipe is widened to hold a block of the body, and never narrowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

TEST(InputPipe, APipeIsWidenedAndNeverNarrowed) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_LT(fcntl(ends[0], F_GETPIPE_SZ), 256 * 1024);
  platform::WidenInputPipe(ends[0], 256 * 1024);
  EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), 256 * 1024);
  platform::WidenInputPipe(ends[0], 4096);
  EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), 256 * 1024);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
