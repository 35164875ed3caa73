// Where the window plugin is looked for: never relative to the working folder.
#include <gtest/gtest.h>

#include "desktop/gui_plugin.h"

namespace {

TEST(GuiPlugin, LooksOnlyInFixedPlaces) {
  const auto beside = desktop::guiPluginCandidates("/opt/yorvi/bin/yorvi-downloader");
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_EQ(beside[0], "/opt/yorvi/bin/yorvi-downloader-gtk.so");
  EXPECT_TRUE(beside[1].starts_with("/opt/yorvi/lib/")) << beside[1];
  EXPECT_TRUE(beside[1].ends_with("/yorvi-downloader/yorvi-downloader-gtk.so")) << beside[1];
  // Without /proc the program's path is unknown (or only as typed): the installed folder alone.
  for (const std::string exe : {"", "yorvi-downloader", "./yorvi-downloader", "bin/x"}) {
    SCOPED_TRACE(exe);
    const auto found = desktop::guiPluginCandidates(exe);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].front(), '/');
    EXPECT_TRUE(found[0].ends_with("/yorvi-downloader/yorvi-downloader-gtk.so")) << found[0];
  }
}

} // namespace
