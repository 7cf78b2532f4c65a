// Draws a cancel button picture ("btn.bmp" of an installation) for the demo's
// sample installation: a raised grey face with a red cross.
//
//   make_button_bitmap OUT.bmp
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "updater/app/controls/bitmap.h"

namespace {

using kestra::app::controls::Bitmap;

constexpr int kWidth = 56;
constexpr int kHeight = 20;

void Put(Bitmap& b, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
  if (x < 0 || y < 0 || x >= b.width || y >= b.height) return;
  std::uint8_t* p = &b.rgb[static_cast<std::size_t>((y * b.width + x) * 3)];
  p[0] = r;
  p[1] = g;
  p[2] = bl;
}

Bitmap CancelButton() {
  Bitmap b;
  b.width = kWidth;
  b.height = kHeight;
  b.rgb.assign(static_cast<std::size_t>(kWidth * kHeight * 3), 0);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool light = x == 0 || y == 0;
      const bool dark = x == kWidth - 1 || y == kHeight - 1;
      if (light) Put(b, x, y, 255, 255, 255);
      else if (dark) Put(b, x, y, 96, 96, 96);
      else Put(b, x, y, 212, 208, 200);
    }
  // A cross, three pixels thick, in the middle.
  const int cx = kWidth / 2, cy = kHeight / 2, arm = 6;
  for (int d = -arm; d <= arm; ++d)
    for (int t = -1; t <= 1; ++t) {
      Put(b, cx + d + t, cy + d, 200, 30, 30);
      Put(b, cx + d + t, cy - d, 200, 30, 30);
    }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_button_bitmap OUT.bmp\n", stderr);
    return 2;
  }
  if (!platform::fs::WriteWholeFile(argv[1], kestra::app::controls::EncodeBmp24(CancelButton()))) {
    std::fprintf(stderr, "make_button_bitmap: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
