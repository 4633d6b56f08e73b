// The frame check before the gate, and the curtain's application list.
#include <gtest/gtest.h>

#include "qev/curtain/gate.hpp"

namespace qev::curtain {
namespace {

TEST(ShareFrameTest, ChecksSizeStrideAndLength) {
  auto make = [](std::uint32_t w, std::uint32_t h, std::uint64_t stride, std::size_t len) {
    return ShareFrame::create(w, h, stride, 0, std::vector<std::uint8_t>(len));
  };
  EXPECT_EQ(make(0, 1, 4, 4).error(), ShareFrameError::EmptySize);
  // 65540 is 16385 x 4, so stride and length both fit and only the width can fail.
  EXPECT_EQ(make(16385, 1, 65540, 65540).error(), ShareFrameError::TooLarge);
  // A row of 8 pixels takes 8 x 4 = 32 bytes, one more than this stride.
  EXPECT_EQ(make(8, 2, 31, 64).error(), ShareFrameError::StrideTooSmall);
  // The last row needs its pixels but no padding: 40 + 32 = 72 bytes, so 71 fails and 72 passes.
  EXPECT_EQ(make(8, 2, 40, 71).error(), ShareFrameError::PixelsTooShort);
  EXPECT_TRUE(make(8, 2, 40, 72));
  // Two strides plus a last row of 4 bytes wrap around to 2 in 64 bits, which 8 bytes would
  // satisfy; the overflow has to count as too short.
  EXPECT_EQ(make(1, 3, UINT64_MAX / 2, 8).error(), ShareFrameError::PixelsTooShort);
  // 16384 x 4096 is exactly 67,108,864 pixels; the size check passes and the length decides.
  EXPECT_EQ(make(16384, 4096, 65536, 0).error(), ShareFrameError::PixelsTooShort);
  auto ok = make(2, 2, 8, 16).value();
  EXPECT_EQ(ok.region, (DeskRect{0, 0, 2, 2}));
  EXPECT_EQ(ShareFrame::with_region(ok, DeskRect{5, 5, 0, 3}).error(), ShareFrameError::EmptyRegion);
  // A negative origin is kept as given, while a region without width is refused.
  EXPECT_EQ(ShareFrame::with_region(ok, DeskRect{-5, 5, 3, 3}).value().region.x, -5);
}

TEST(CurtainAppListTest, BuiltInsOfTheSystemThenItsCustomEntries) {
  core::CurtainSettings settings;
  settings.custom = core::CurtainList({core::AppIdentity{"com.example.mac", core::Os::Macos},
                                       core::AppIdentity{"org.example.Vault", core::Os::Linux}});
  auto windows = curtain_app_list(core::Os::Windows, settings);
  ASSERT_EQ(windows.size(), 6u);
  EXPECT_EQ(windows.front().id, "1Password.exe");
  auto linux_list = curtain_app_list(core::Os::Linux, settings);
  ASSERT_EQ(linux_list.size(), 7u);
  EXPECT_EQ(linux_list.front().id, "org.keepassxc.KeePassXC");
  EXPECT_EQ(linux_list.back().id, "org.example.Vault");
  // Switching the curtain off empties the list, custom entries included.
  settings.enabled = false;
  EXPECT_TRUE(curtain_app_list(core::Os::Linux, settings).empty());
}

}  // namespace
}  // namespace qev::curtain
