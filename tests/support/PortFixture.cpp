// The shared set-up of the bus port and FTDI layer tests.
#include "tests/support/PortFixture.h"

#include <unistd.h>

#include <cctype>

namespace testsupport {

std::filesystem::path TempPath(const std::string& stem) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "_" + test->name();
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::filesystem::temp_directory_path() /
         ("pelmo_test_" + std::to_string(::getpid()) + "_" + name + stem);
}

std::unique_ptr<sim::TVirtualInterface> InstallVirtual(const std::string& options) {
  std::string error;
  std::unique_ptr<sim::TVirtualInterface> virtualInterface =
      sim::CreateVirtualInterface(options, error);
  EXPECT_NE(virtualInterface, nullptr) << error;
  platform::SetFtdi(virtualInterface.get());
  return virtualInterface;
}

}  // namespace testsupport
