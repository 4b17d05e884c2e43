/*
 * Checks the embedded pictures by reading their PNG headers and tails, then follows the tray file
 * through a first write, an unchanged second call, a replacement and a folder that cannot be made.
 */
#include "shell/core/icons.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::shell {
namespace {

uint32_t BigEndian32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended and filling the higher bits. The
  // bytes 00 00 01 00 give 256.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// "<width>x<height> depth <d> type <t>" from a PNG's header chunk.
std::string PngHeader(std::string_view png) {
  // 33 bytes cover the 8-byte signature and the whole header chunk: 4 for length, 4 for type, 13
  // for data, 4 for checksum. The reads up to offset 25 thus stay in range.
  if (png.size() < 33 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") return "not a PNG";
  return fmt::format("{}x{} depth {} type {}", BigEndian32(png, 16), BigEndian32(png, 20),
                     static_cast<int>(static_cast<unsigned char>(png[24])),
                     static_cast<int>(static_cast<unsigned char>(png[25])));
}

TEST(IconsTest, PicturesAtTheSizesTheDesktopAsksFor) {
  std::vector<uint32_t> sizes;
  for (const IconPicture& picture : AppIconPictures()) {
    SCOPED_TRACE(picture.size);
    sizes.push_back(picture.size);
    // 8-bit RGBA (colour type 6), square.
    EXPECT_EQ(fmt::format("{0}x{0} depth 8 type 6", picture.size), PngHeader(picture.png));
    // The closing chunk's name and checksum; a picture cut short while being embedded would lack
    // them.
    EXPECT_TRUE(picture.png.ends_with(std::string_view("IEND\xae\x42\x60\x82", 8)));
  }
  EXPECT_EQ((std::vector<uint32_t>{16, 24, 32, 48, 64, 128, 256}), sizes);
  EXPECT_EQ("256x256 depth 8 type 6", PngHeader(TrayIconPicture().png));
}

TEST(IconsTest, TrayPictureIsWrittenWhereTheTrayLooks) {
  glowdeck::testing::TempDir dir("tray-picture");
  const std::string folder = dir / "icons";
  const std::string file = folder + "/glowdeck-control-center.png";
  ASSERT_TRUE(WriteTrayPicture(folder));
  EXPECT_EQ(std::string(TrayIconPicture().png), ReadFile(file).value_or(""));
  // The same picture is left alone; another one is replaced.
  struct stat before {};
  ASSERT_EQ(0, ::stat(file.c_str(), &before));
  ASSERT_TRUE(WriteTrayPicture(folder));
  struct stat after {};
  ASSERT_EQ(0, ::stat(file.c_str(), &after));
  // The same inode shows that no new file took the old one's place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(WriteFilePlain(file, "old picture"));
  ASSERT_TRUE(WriteTrayPicture(folder));
  EXPECT_EQ(std::string(TrayIconPicture().png), ReadFile(file).value_or(""));
  // A folder that cannot be made is an error, not a crash.
  ASSERT_TRUE(WriteFilePlain(dir / "plain", "x"));
  // The parent is a plain file, so no directory can be created beneath it.
  EXPECT_FALSE(WriteTrayPicture(dir / "plain/icons"));
}

}  // namespace
}  // namespace glowdeck::shell
