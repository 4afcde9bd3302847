#include <gtest/gtest.h>

#include "platform/Errors.h"
#include "platform/Resources.h"
#include "platform/System.h"

TEST(Resources, MissingNameRaisesResourceNotFound) {
  EXPECT_THROW(platform::FindResource("NO_SUCH_RESOURCE"), platform::EResNotFound);
  EXPECT_FALSE(platform::HasResource("NO_SUCH_RESOURCE"));
}

TEST(System, FileExistsTellsFilesFromFolders) {
  EXPECT_TRUE(platform::FileExists(PELMO_SOURCE_DIR "/CMakeLists.txt"));
  EXPECT_FALSE(platform::FileExists(PELMO_SOURCE_DIR));
  EXPECT_FALSE(platform::FileExists(PELMO_SOURCE_DIR "/no-such-file"));
}
