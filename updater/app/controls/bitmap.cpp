/*
 * Decodes uncompressed BMP files into top-down RGB triplets and encodes 24-bit and 8-bit palette
 * BMPs. Decoding runs ReadLayout for the headers, then ReadPalette for the colour table, then
 * checks the stride and pixel bounds in DecodeBmp before DecodePixels touches any row. The readers
 * accept core and info headers, palette images of 1, 4 and 8 bits, 24-bit images and 16- or 32-bit
 * bit fields. The encoders write bottom-up rows padded to four bytes.
 */
#include "updater/app/controls/bitmap.h"

#include "platform/fs.h"

namespace kestra::app::controls {
namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kLargestHeaderSize = 124;
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;

// Little-endian readers; callers check beforehand that the bytes lie in b.
std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t U32(std::string_view b, std::size_t at) {
  return U16(b, at) | (U16(b, at + 2) << 16);
}
std::int32_t S32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(U32(b, at));
}

// One colour channel of a bit-field pixel.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // shift counts the zero bits below the mask and bits counts the run of ones above them. For
  // example, 0x03E0 gives shift 5 and bits 5.
  explicit Channel(std::uint32_t m) : mask(m) {
    if (mask == 0) return;
    while (((mask >> shift) & 1u) == 0) ++shift;
    while (shift + bits < 32 && ((mask >> (shift + bits)) & 1u) != 0) ++bits;
  }
  std::uint8_t Extract(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    std::uint32_t v = (pixel & mask) >> shift;
    std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
    // Scales the channel to 0–255 with rounding. With 5 bits, 31 gives (31·255+15)/31 = 255 and 16
    // gives 4095/31 = 132.
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255u + max / 2) / max);
  }
};

void Put(Bitmap& out, std::size_t pixel, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  out.rgb[pixel * 3] = r;
  out.rgb[pixel * 3 + 1] = g;
  out.rgb[pixel * 3 + 2] = b;
}

void PutLe16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void PutLe32(std::string& s, std::uint32_t v) {
  PutLe16(s, v & 0xFFFF);
  PutLe16(s, v >> 16);
}

std::string Headers(int width, int height, int bits, std::uint32_t palette_entries,
                    std::uint32_t image_bytes) {
  std::string s;
  // Pixel data follows the 14-byte file header, the 40-byte info header and four bytes per palette
  // entry. With 256 entries the offset is 1078.
  std::uint32_t offset = kFileHeaderSize + kInfoHeaderSize + palette_entries * 4;
  s += "BM";
  PutLe32(s, offset + image_bytes);
  PutLe32(s, 0);
  PutLe32(s, offset);
  PutLe32(s, kInfoHeaderSize);
  PutLe32(s, static_cast<std::uint32_t>(width));
  // A positive height makes the rows bottom-up, matching the order the encoders write them in.
  PutLe32(s, static_cast<std::uint32_t>(height));
  PutLe16(s, 1);
  PutLe16(s, static_cast<std::uint32_t>(bits));
  PutLe32(s, kRgb);
  PutLe32(s, image_bytes);
  // Fill the info header's horizontal and vertical resolution fields.
  PutLe32(s, 2835);
  PutLe32(s, 2835);
  PutLe32(s, palette_entries);
  PutLe32(s, 0);
  return s;
}

// What the headers of a bitmap say.
struct BmpLayout {
  std::uint64_t data_offset = 0;
  std::uint32_t header_size = 0;
  std::int64_t width = 0, height = 0;
  bool top_down = false;
  std::uint32_t bits = 0, compression = kRgb, colours_used = 0;
  std::size_t palette_at = 0;
  std::size_t palette_entry = 4;
  std::uint32_t masks[3] = {0, 0, 0};
};

// The file header and the core or info header, bounded and checked; the
// masks of the formats without bit fields filled in.
std::optional<BmpLayout> ReadLayout(std::string_view b) {
  // The first 18 bytes hold the file header and the header size that says which layout follows.
  if (b.size() < kFileHeaderSize + 4 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  BmpLayout l;
  l.data_offset = U32(b, 10);
  l.header_size = U32(b, kFileHeaderSize);
  if (l.header_size != kCoreHeaderSize && (l.header_size < kInfoHeaderSize || l.header_size > kLargestHeaderSize))
    return std::nullopt;
  if (b.size() < kFileHeaderSize + l.header_size) return std::nullopt;
  const std::size_t h = kFileHeaderSize;
  l.palette_at = h + l.header_size;
  if (l.header_size == kCoreHeaderSize) {
    // Core headers hold an unsigned 16-bit width and a signed 16-bit height, and their palette
    // entries are three bytes.
    l.width = U16(b, h + 4);
    l.height = static_cast<std::int16_t>(U16(b, h + 6));
    l.bits = U16(b, h + 10);
    l.palette_entry = 3;
  } else {
    l.width = S32(b, h + 4);
    l.height = S32(b, h + 8);
    l.bits = U16(b, h + 14);
    l.compression = U32(b, h + 16);
    l.colours_used = U32(b, h + 32);
    if (l.compression == kBitFields) {
      std::size_t masks_at = h + kInfoHeaderSize;
      // Only a plain 40-byte header is followed by separate masks. Larger headers carry them at
      // the same offset inside themselves.
      if (l.header_size == kInfoHeaderSize) l.palette_at += 12;  // masks follow the header
      if (b.size() < masks_at + 12) return std::nullopt;
      for (int i = 0; i < 3; ++i) l.masks[i] = U32(b, masks_at + 4 * i);
    }
  }
  l.top_down = l.height < 0;
  if (l.top_down) l.height = -l.height;
  // The sides are bounded first, so width times height cannot overflow.
  if (l.width <= 0 || l.height <= 0 || l.width > kMaxBitmapSide || l.height > kMaxBitmapSide ||
      static_cast<std::uint64_t>(l.width * l.height) > kMaxBitmapPixels)
    return std::nullopt;
  if (l.compression != kRgb && !(l.compression == kBitFields && (l.bits == 16 || l.bits == 32)))
    return std::nullopt;
  if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32)
    return std::nullopt;
  // Without bit fields, 16-bit pixels use five bits per channel and 32-bit pixels use the low
  // three bytes.
  if (l.compression == kRgb && l.bits == 16) {
    l.masks[0] = 0x7C00;
    l.masks[1] = 0x03E0;
    l.masks[2] = 0x001F;
  } else if (l.compression == kRgb && l.bits == 32) {
    l.masks[0] = 0x00FF0000;
    l.masks[1] = 0x0000FF00;
    l.masks[2] = 0x000000FF;
  }
  return l;
}

// The colour table of a bitmap of 8 bits or fewer; empty for the others.
std::optional<std::vector<PaletteColour>> ReadPalette(std::string_view b, const BmpLayout& l) {
  std::vector<PaletteColour> palette;
  if (l.bits > 8) return palette;
  // A zero colour count means the full table for the depth, for example 16 entries at 4 bits.
  std::uint32_t entries = l.colours_used == 0 ? (1u << l.bits) : l.colours_used;
  if (entries > 256) return std::nullopt;
  if (l.palette_at + static_cast<std::uint64_t>(entries) * l.palette_entry > b.size()) return std::nullopt;
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::size_t at = l.palette_at + i * l.palette_entry;
    // Palette entries are stored blue first.
    palette.push_back(PaletteColour{static_cast<std::uint8_t>(b[at + 2]), static_cast<std::uint8_t>(b[at + 1]),
                                    static_cast<std::uint8_t>(b[at])});
  }
  return palette;
}

// The pixels, row by row; the rows' bytes were checked to lie in b.
Bitmap DecodePixels(std::string_view b, const BmpLayout& l, const std::vector<PaletteColour>& palette,
                    std::uint64_t stride) {
  const std::int64_t width = l.width, height = l.height;
  const std::uint32_t bits = l.bits;
  Bitmap out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  // Starts black, so a pixel whose index lies beyond the palette stays black.
  out.rgb.assign(static_cast<std::size_t>(width * height) * 3, 0);
  const Channel red(l.masks[0]), green(l.masks[1]), blue(l.masks[2]);
  for (std::int64_t row = 0; row < height; ++row) {
    const std::size_t src = static_cast<std::size_t>(l.data_offset + stride * row);
    // Rows are stored bottom-up unless the height was negative.
    const std::int64_t y = l.top_down ? row : height - 1 - row;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::size_t pixel = static_cast<std::size_t>(y * width + x);
      if (bits <= 8) {
        std::size_t bit = static_cast<std::size_t>(x) * bits;
        std::uint8_t byte = static_cast<std::uint8_t>(b[src + bit / 8]);
        // Pixels fill each byte from its high bits. At 4 bits, x = 0 takes the high nibble and x =
        // 1 the low one.
        std::uint32_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1u);
        if (index < palette.size()) {
          const PaletteColour& c = palette[index];
          Put(out, pixel, c.r, c.g, c.b);
        }
      } else if (bits == 24) {
        std::size_t at = src + static_cast<std::size_t>(x) * 3;
        Put(out, pixel, static_cast<std::uint8_t>(b[at + 2]), static_cast<std::uint8_t>(b[at + 1]),
            static_cast<std::uint8_t>(b[at]));
      } else {
        std::uint32_t value = bits == 16 ? U16(b, src + static_cast<std::size_t>(x) * 2)
                                         : U32(b, src + static_cast<std::size_t>(x) * 4);
        Put(out, pixel, red.Extract(value), green.Extract(value), blue.Extract(value));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<Bitmap> DecodeBmp(std::string_view b) {
  const std::optional<BmpLayout> layout = ReadLayout(b);
  if (!layout) return std::nullopt;
  const std::optional<std::vector<PaletteColour>> palette = ReadPalette(b, *layout);
  if (!palette) return std::nullopt;
  // Rows are padded to whole 32-bit words. Width 3 at 24 bits gives 12 bytes, and width 10 at 1
  // bit gives 4.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(layout->width) * layout->bits + 31) / 32) * 4;
  // The check that data_offset is within b comes first, so the subtraction that follows cannot
  // wrap.
  if (layout->data_offset < kFileHeaderSize + layout->header_size || layout->data_offset > b.size() ||
      stride * static_cast<std::uint64_t>(layout->height) > b.size() - layout->data_offset)
    return std::nullopt;
  return DecodePixels(b, *layout, *palette, stride);
}

std::optional<Bitmap> LoadBitmapFile(std::string_view path) {
  std::string bytes;
  if (!platform::fs::IsRegularFile(path)) return std::nullopt;
  // The read is bounded by kMaxBitmapFileBytes before any decoding.
  if (!platform::fs::ReadWholeFile(path, bytes, kMaxBitmapFileBytes)) return std::nullopt;
  return DecodeBmp(bytes);
}

std::string EncodeBmp24(const Bitmap& bitmap) {
  const std::uint32_t stride = ((static_cast<std::uint32_t>(bitmap.width) * 24 + 31) / 32) * 4;
  std::string s = Headers(bitmap.width, bitmap.height, 24, 0,
                          stride * static_cast<std::uint32_t>(bitmap.height));
  // Writes the last row first to match the positive height in the header, with each pixel in blue,
  // green, red order.
  for (int y = bitmap.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < bitmap.width; ++x) {
      std::size_t at = (static_cast<std::size_t>(y) * bitmap.width + x) * 3;
      row += static_cast<char>(bitmap.rgb[at + 2]);
      row += static_cast<char>(bitmap.rgb[at + 1]);
      row += static_cast<char>(bitmap.rgb[at]);
    }
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

std::string EncodeBmp8(int width, int height, const std::vector<PaletteColour>& palette,
                       const std::vector<std::uint8_t>& indices) {
  const std::uint32_t stride = ((static_cast<std::uint32_t>(width) * 8 + 31) / 32) * 4;
  std::string s = Headers(width, height, 8, static_cast<std::uint32_t>(palette.size()),
                          stride * static_cast<std::uint32_t>(height));
  for (const PaletteColour& c : palette) {
    s += static_cast<char>(c.b);
    s += static_cast<char>(c.g);
    s += static_cast<char>(c.r);
    // Each palette entry is written as four bytes, blue first, with a zero fourth byte.
    s += '\0';
  }
  for (int y = height - 1; y >= 0; --y) {
    std::string row(indices.begin() + static_cast<std::ptrdiff_t>(y) * width,
                    indices.begin() + static_cast<std::ptrdiff_t>(y + 1) * width);
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

}  // namespace kestra::app::controls
