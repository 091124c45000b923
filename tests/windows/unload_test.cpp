// A host that unloads YXCOMM32.DLL while the change wake's watcher runs.
#include <gtest/gtest.h>

#include <string>

#include "support.h"

TEST(Unload, AHostThatUnloadsWithoutDestroyLivesOn) {
  yxtest::TempDir dir, logs;
  auto child = yxtest::Child::Start(YXWIN_UNLOADER, {YXWIN_DLL, dir.path()}, {}, logs / "log");
  const int status = child.Wait(60000);
  const std::string log = yxtest::ReadText(logs / "log");
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("lived"), std::string::npos) << log;
}
