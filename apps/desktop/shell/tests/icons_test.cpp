// The committed pictures: the sizes desktops and the page ask for, and what
// the drawings in icons/art render to today (icons/render into a temp tree).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Owns one reference to a loaded picture. A file that cannot be loaded leaves it empty, with the
// error freed, so test it as a bool before calling the accessors, which pass the pointer straight
// to the library.
struct Pixbuf {
  // unique_ptr skips its deleter for a null pointer, so g_object_unref is not called after a
  // failed load.
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> p{nullptr, g_object_unref};
  explicit Pixbuf(const fs::path& file) {
    GError* err = nullptr;
    p.reset(gdk_pixbuf_new_from_file(file.c_str(), &err));
    if (err != nullptr) g_error_free(err);
  }
  explicit operator bool() const { return p != nullptr; }
  int width() const { return gdk_pixbuf_get_width(p.get()); }
  int height() const { return gdk_pixbuf_get_height(p.get()); }
  bool alpha() const { return gdk_pixbuf_get_has_alpha(p.get()); }
};

const fs::path kRoot = REPO_ROOT;

// path under the repository -> square size
const std::pair<const char*, int> kPictures[] = {
    {"apps/desktop/ui/src/assets/codex.png", 128},
    {"apps/desktop/ui/src/assets/claude.png", 192},
    {"apps/desktop/ui/src/assets/opencode.png", 180},
    {"apps/desktop/ui/src/assets/deepseek.png", 138},
    {"apps/desktop/ui/src/assets/workbuddy.png", 150},
    {"apps/desktop/ui/src/assets/corvana.png", 120},
    {"apps/desktop/icons/32x32.png", 32},
    {"apps/desktop/icons/128x128.png", 128},
    {"apps/desktop/icons/128x128@2x.png", 256},
    {"apps/desktop/icons/hicolor/16x16/apps/dev.ortavi.desktop.png", 16},
    {"apps/desktop/icons/hicolor/32x32/apps/dev.ortavi.desktop.png", 32},
    {"apps/desktop/icons/hicolor/48x48/apps/dev.ortavi.desktop.png", 48},
    {"apps/desktop/icons/hicolor/64x64/apps/dev.ortavi.desktop.png", 64},
    {"apps/desktop/icons/hicolor/128x128/apps/dev.ortavi.desktop.png", 128},
    {"apps/desktop/icons/hicolor/256x256/apps/dev.ortavi.desktop.png", 256},
    {"apps/desktop/icons/hicolor/512x512/apps/dev.ortavi.desktop.png", 512},
};

TEST(Icons, EachPictureHasItsSizeAndClearCorners) {
  for (const auto& [path, size] : kPictures) {
    SCOPED_TRACE(path);
    Pixbuf p(kRoot / path);
    // Fatal, because the size checks below need a loaded picture.
    ASSERT_TRUE(p);
    EXPECT_EQ(p.width(), size);
    EXPECT_EQ(p.height(), size);
    // With alpha a pixel is four bytes, so byte 3 below is the top-left pixel's opacity. Without
    // it, byte 3 would be the red of the second pixel, hence the fatal check.
    ASSERT_TRUE(p.alpha());
    // A rounded square on a clear ground.
    EXPECT_EQ(gdk_pixbuf_read_pixels(p.p.get())[3], 0);
  }
  // The scalable icon is the drawing itself.
  auto read = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(kRoot / "apps/desktop/icons/hicolor/scalable/apps/dev.ortavi.desktop.svg"),
            read(kRoot / "apps/desktop/icons/art/corvana.svg"));
  for (const char* bundle : {"apps/desktop/icons/icon.icns", "apps/desktop/icons/icon.ico"}) {
    // Only the size is tested, the contents are not decoded. A missing file makes file_size throw,
    // which also fails the test.
    EXPECT_GT(fs::file_size(kRoot / bundle), 1000u) << bundle;
  }
}

// Largest difference of any channel between two pictures of one size.
int max_difference(const Pixbuf& a, const Pixbuf& b) {
  // Both pictures must have the same width, height and channel count, since the loops take these
  // from `a` alone and index both buffers with them.
  int worst = 0;
  const int n = gdk_pixbuf_get_n_channels(a.p.get());
  for (int y = 0; y < a.height(); ++y) {
    // Rows may be padded at the end, so each picture advances by its own rowstride rather than by
    // width times channels.
    const guchar* ra = gdk_pixbuf_read_pixels(a.p.get()) + y * gdk_pixbuf_get_rowstride(a.p.get());
    const guchar* rb = gdk_pixbuf_read_pixels(b.p.get()) + y * gdk_pixbuf_get_rowstride(b.p.get());
    // Runs over bytes, not pixels: a 32-pixel RGBA row has 128. The subtraction is done in int, so
    // 10 - 250 is -240 and counts as 240 instead of wrapping.
    for (int x = 0; x < a.width() * n; ++x) worst = std::max(worst, std::abs(ra[x] - rb[x]));
  }
  return worst;
}

TEST(Icons, TheCommittedPicturesAreTheirDrawingsRendered) {
  // The process id keeps test processes running at the same time out of each other's trees.
  // Clearing the directory first removes pictures left by an earlier process with the same id,
  // which could otherwise pass for fresh ones.
  const fs::path out = fs::temp_directory_path() / ("icons-render-" + std::to_string(::getpid()));
  fs::remove_all(out);
  const std::string cmd = (kRoot / "apps/desktop/icons/render").string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& [path, size] : kPictures) {
    SCOPED_TRACE(path);
    // The render script writes its output under the same relative paths as the repository, so one
    // table entry names both files.
    Pixbuf committed(kRoot / path), fresh(out / path);
    ASSERT_TRUE(committed && fresh);
    ASSERT_EQ(committed.width(), fresh.width());
    // Has to precede the comparison, which walks both buffers using the committed picture's
    // channel count.
    ASSERT_EQ(gdk_pixbuf_get_n_channels(committed.p.get()), gdk_pixbuf_get_n_channels(fresh.p.get()));
    // Renderer versions may round an edge pixel differently; a changed drawing moves far more.
    EXPECT_LE(max_difference(committed, fresh), 24) << "run apps/desktop/icons/render after changing a drawing";
  }
  fs::remove_all(out);
}

}  // namespace
