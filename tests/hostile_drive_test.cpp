// The program's discovery and its rescue procedure against a drive that answers nonsense (the
// virtual interface's drive=hostile: silence, refusals, floods, frames of the wrong length or
// with a wrong checksum, answers split, late, or followed by more bytes), run after run on a
// virtual clock. After every run: nothing crashed or went out of bounds (the sanitizer builds
// watch), every sector in the image is a frame the drive sent for that sector with a right
// checksum, or is counted bad and holds zeros or a frame the drive sent for it with its error,
// and the counts match the file.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/HostileRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualClock.h"

namespace {

constexpr uint32_t kExchanges = 100000;

TEST(HostileDrive, NothingTheDriveMakesUpEndsUpInAnImage) {
  const testsupport::TTempDir dir("pelmo-hostile");
  testsupport::TVirtualClockScope time;
  uint32_t exchanges = 0;
  uint32_t rescues = 0;
  uint32_t sectorsRead = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (uint32_t seed = 1; exchanges < kExchanges; ++seed) {
    const testsupport::THostileRun run = testsupport::RunHostile(dir.string(), seed);
    exchanges += run.Exchanges;
    rescues += run.Rescued;
    sectorsRead += run.SectorsRead;
    if (!run.Fault.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << run.Fault;
      break;
    }
  }
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // The drive made enough sense now and then for images to be made at all.
  EXPECT_GT(rescues, 10u);
  EXPECT_GT(sectorsRead, 100u);
}

}  // namespace
