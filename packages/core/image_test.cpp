#include "core/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace quelp::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<int, 4>;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(QUELP_FIXTURES) + "/images/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Pixel pixel_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const int n = pixel_layout_channels(image.layout);
  const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * n;
  switch (image.layout) {
    case PixelLayout::Gray: return {p[0], p[0], p[0], 255};
    case PixelLayout::GrayAlpha: return {p[0], p[0], p[0], p[1]};
    case PixelLayout::Rgb: return {p[0], p[1], p[2], 255};
    case PixelLayout::Rgba: return {p[0], p[1], p[2], p[3]};
  }
  return {};
}

// Colour channels within tolerance; alpha exact.
void expect_near(const Pixel& got, const Pixel& want, int tolerance, const std::string& where) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
  }
  EXPECT_EQ(got[3], want[3]) << where << " alpha";
}

// The 4×2 picture that the fixture script draws.
const Pixel source[8] = {{255, 0, 0, 255}, {0, 255, 0, 255},   {0, 0, 255, 255},   {255, 255, 255, 255},
                         {0, 0, 0, 255},   {255, 0, 0, 0},     {0, 0, 255, 128},   {128, 128, 128, 255}};

struct DecodeCase {
  const char* file;
  ImageFormat format;
  std::uint32_t width, height;
  PixelLayout layout;
  int tolerance;
  bool alpha;     // the source's alpha survives
};

TEST(ImageDecode, EveryFormatAndLayoutGivesThePicture) {
  const DecodeCase cases[] = {
      {"rgba.png", ImageFormat::Png, 4, 2, PixelLayout::Rgba, 0, true},
      {"palette.png", ImageFormat::Png, 4, 2, PixelLayout::Rgba, 0, true},
      {"interlaced.png", ImageFormat::Png, 4, 2, PixelLayout::Rgba, 0, true},
      {"rgb.png", ImageFormat::Png, 4, 2, PixelLayout::Rgb, 0, false},
      {"rgb.jpg", ImageFormat::Jpeg, 16, 16, PixelLayout::Rgb, 40, false},
      {"progressive.jpg", ImageFormat::Jpeg, 16, 16, PixelLayout::Rgb, 40, false},
      {"lossy.webp", ImageFormat::Webp, 16, 16, PixelLayout::Rgb, 40, false},
      {"lossless.webp", ImageFormat::Webp, 4, 2, PixelLayout::Rgba, 0, true},
      {"interlaced.gif", ImageFormat::Gif, 16, 16, PixelLayout::Rgba, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes bytes = fixture(c.file);
    auto header = read_image_header(bytes);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
    EXPECT_EQ(header->layout, c.layout);
    auto image = decode_image(bytes);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, c.width);
    ASSERT_EQ(image->height, c.height);
    ASSERT_EQ(image->layout, c.layout);
    ASSERT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * pixel_layout_channels(c.layout));
    // Each source pixel is a block of the fixture; sample its middle.
    const std::uint32_t sx = c.width / 4, sy = c.height / 2;
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t x = (i % 4) * sx + sx / 2, y = (i / 4) * sy + sy / 2;
      Pixel want = source[i];
      if (!c.alpha) want[3] = 255;
      Pixel got = pixel_at(*image, x, y);
      if (want[3] == 0) {  // colour under full transparency is not kept by every encoder
        EXPECT_EQ(got[3], 0);
        continue;
      }
      expect_near(got, want, c.tolerance, std::to_string(i));
    }
  }
}

TEST(ImageDecode, GreyCmykSixteenBitAndAnimations) {
  auto gray = decode_image(fixture("gray.png"));
  ASSERT_TRUE(gray) << gray.error();
  EXPECT_EQ(gray->layout, PixelLayout::Gray);

  auto gray_jpeg = decode_image(fixture("gray.jpg"));
  ASSERT_TRUE(gray_jpeg) << gray_jpeg.error();
  EXPECT_EQ(gray_jpeg->layout, PixelLayout::Gray);

  // 16-bit samples scaled to 8 bits: 0, 65535, 32768, 257.
  auto deep = decode_image(fixture("gray16.png"));
  ASSERT_TRUE(deep) << deep.error();
  ASSERT_EQ(deep->layout, PixelLayout::Gray);
  EXPECT_EQ((Bytes(deep->pixels.begin(), deep->pixels.begin() + 4)), (Bytes{0, 255, 128, 1}));

  // Inverted (Adobe) CMYK ink blocks come out as their RGB colours.
  auto cmyk = decode_image(fixture("cmyk.jpg"));
  ASSERT_TRUE(cmyk) << cmyk.error();
  ASSERT_EQ(cmyk->layout, PixelLayout::Rgb);
  expect_near(pixel_at(*cmyk, 4, 4), {0, 255, 255, 255}, 24, "cyan");
  expect_near(pixel_at(*cmyk, 12, 4), {255, 0, 255, 255}, 24, "magenta");
  expect_near(pixel_at(*cmyk, 4, 12), {255, 255, 0, 255}, 24, "yellow");
  expect_near(pixel_at(*cmyk, 12, 12), {0, 0, 0, 255}, 24, "black");

  // The GIF's first frame sits at (1,1) on a 6×4 canvas, index 2 transparent;
  // the second frame, which would paint the canvas green, is not shown.
  auto gif = decode_image(fixture("animated.gif"));
  ASSERT_TRUE(gif) << gif.error();
  ASSERT_EQ(gif->width, 6u);
  ASSERT_EQ(gif->height, 4u);
  EXPECT_EQ(pixel_at(*gif, 0, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(*gif, 1, 1), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*gif, 2, 1), (Pixel{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(*gif, 3, 1)[3], 0);
  EXPECT_EQ(pixel_at(*gif, 4, 2), (Pixel{0, 0, 0, 0}) /* index 2 */);
  EXPECT_EQ(pixel_at(*gif, 5, 3), (Pixel{0, 0, 0, 0}));

  // Animated WebP: the first (red) frame, not the second (blue).
  auto webp = decode_image(fixture("animated.webp"));
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_EQ(webp->layout, PixelLayout::Rgba);
  EXPECT_EQ(pixel_at(*webp, 2, 1), (Pixel{255, 0, 0, 255}));
}

TEST(ImageFormats, UnknownBmpAndTiffAreRefused) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {fixture("rgb.bmp"), "BMP images are not supported"},
      {fixture("rgb.tiff"), "TIFF images are not supported"},
      {{'<', 's', 'v', 'g', '>'}, "the image format could not be determined"},
      {{}, "the image format could not be determined"},
      {{0xFF, 0xD8}, "the image format could not be determined"},
  };
  for (const auto& c : cases) {
    auto format = detect_image_format(c.bytes);
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error(), c.error);
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), c.error);
  }
  EXPECT_EQ(sniff_image_format(fixture("rgb.bmp")), ImageFormat::Bmp);
  EXPECT_EQ(sniff_image_format(fixture("rgb.tiff")), ImageFormat::Tiff);
}

void put_be32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A PNG whose header claims another size, with the header's checksum fixed so
// that only the size is wrong.
Bytes png_with_size(std::uint32_t width, std::uint32_t height) {
  Bytes png = fixture("rgba.png");
  put_be32(png, 16, width);
  put_be32(png, 20, height);
  put_be32(png, 29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

Bytes jpeg_with_size(std::uint16_t width, std::uint16_t height, const char* name = "rgb.jpg",
                     std::uint8_t frame_marker = 0xC0) {
  Bytes jpeg = fixture(name);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == frame_marker) {
      jpeg[i + 5] = height >> 8, jpeg[i + 6] = height & 0xFF;
      jpeg[i + 7] = width >> 8, jpeg[i + 8] = width & 0xFF;
      break;
    }
  }
  return jpeg;
}

Bytes progressive_jpeg_with_size(std::uint16_t width, std::uint16_t height) {
  return jpeg_with_size(width, height, "progressive.jpg", 0xC2);
}

TEST(ImageDecode, BadImagesAreRefusedNotCrashed) {
  // Huge declared sizes are refused from the header, before any pixel buffer.
  const std::string too_large = "needs more than 536870912 bytes when decoded";
  Bytes gif = fixture("animated.gif");
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;  // a 65535×65535 screen
  Bytes webp = fixture("animated.webp");     // a 16384×16384 canvas
  for (std::size_t i = 0; i + 18 < webp.size(); ++i) {
    if (std::equal(webp.begin() + i, webp.begin() + i + 4, "VP8X")) {
      const std::uint8_t size_less_one[] = {0xFF, 0x3F, 0x00, 0xFF, 0x3F, 0x00};
      std::copy(std::begin(size_less_one), std::end(size_less_one), webp.begin() + i + 12);
      break;
    }
  }
  for (const Bytes& huge : {png_with_size(20000, 20000), jpeg_with_size(65000, 65000), gif, webp}) {
    auto header = read_image_header(huge);
    ASSERT_FALSE(header);
    EXPECT_NE(header.error().find(too_large), std::string::npos) << header.error();
    auto image = decode_image(huge);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find(too_large), std::string::npos) << image.error();
  }

  // Sizes larger than the data, and every format cut short.
  std::vector<std::pair<std::string, Bytes>> bad = {
      {"png claims 400×400", png_with_size(400, 400)},
      {"jpeg claims 640×640", jpeg_with_size(640, 640)},
      {"progressive jpeg claims 640×640", progressive_jpeg_with_size(640, 640)},
  };
  for (const char* name : {"rgba.png", "interlaced.png", "rgb.jpg", "progressive.jpg", "cmyk.jpg",
                           "animated.gif", "interlaced.gif", "lossy.webp", "lossless.webp",
                           "animated.webp"}) {
    Bytes bytes = fixture(name);
    bad.emplace_back(std::string(name) + " cut in half", Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    bad.emplace_back(std::string(name) + " cut to its signature", Bytes(bytes.begin(), bytes.begin() + 12));
  }
  for (const auto& [what, bytes] : bad) {
    auto image = decode_image(bytes);
    EXPECT_FALSE(image) << what;
    if (!image) {
      EXPECT_FALSE(image.error().empty()) << what;
    }
  }
}

TEST(ImageEncode, JpegIsQuality75AndFlattenedOntoWhite) {
  // 16×16 blocks of the source colours, so that JPEG blocks stay uniform.
  DecodedImage image{64, 16, PixelLayout::Rgba, {}};
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const Pixel& p = source[(y / 8) * 4 + x / 16];
      for (int c = 0; c < 4; ++c) image.pixels.push_back(static_cast<std::uint8_t>(p[c]));
    }
  }
  auto jpeg = encode_jpeg(image);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto back = decode_image(*jpeg);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->layout, PixelLayout::Rgb);
  // Transparent red is white; half-transparent blue (alpha 128) is
  // (255 × 127) ÷ 255 = 127 in red and green.
  expect_near(pixel_at(*back, 24, 12), {255, 255, 255, 255}, 4, "transparent");
  expect_near(pixel_at(*back, 40, 12), {127, 127, 255, 255}, 6, "half");
  expect_near(pixel_at(*back, 8, 4), {255, 0, 0, 255}, 6, "red");

  // The quantisation tables are the standard ones scaled by 50 %; compared as
  // sorted values, since the file holds them in zig-zag order.
  const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  const int chrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                               24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  std::vector<std::vector<int>> tables;
  const Bytes& j = *jpeg;
  for (std::size_t i = 2; i + 4 < j.size();) {
    ASSERT_EQ(j[i], 0xFF);
    const int marker = j[i + 1];
    const std::size_t length = (j[i + 2] << 8) | j[i + 3];
    if (marker == 0xDB) {
      for (std::size_t at = i + 4; at + 65 <= i + 2 + length; at += 65) {
        tables.emplace_back(j.begin() + at + 1, j.begin() + at + 65);
      }
    }
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  ASSERT_EQ(tables.size(), 2u);
  for (int t = 0; t < 2; ++t) {
    std::vector<int> want;
    for (int v : t == 0 ? luminance : chrominance) want.push_back(std::clamp((v * 50 + 50) / 100, 1, 255));
    std::sort(want.begin(), want.end());
    std::sort(tables[t].begin(), tables[t].end());
    EXPECT_EQ(tables[t], want) << "table " << t;
  }
}

TEST(ImageEncode, PngKeepsLayoutAndPixelsWithFastCompression) {
  for (const char* name : {"rgba.png", "rgb.png", "gray.png"}) {
    SCOPED_TRACE(name);
    auto image = decode_image(fixture(name));
    ASSERT_TRUE(image) << image.error();
    auto png = encode_png(*image);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->layout, image->layout);
    EXPECT_EQ(back->pixels, image->pixels);
    // The zlib stream header of the first IDAT names the fastest level.
    auto idat = std::search(png->begin(), png->end(), std::begin("IDAT"), std::end("IDAT") - 1);
    ASSERT_NE(idat, png->end());
    EXPECT_EQ(idat[4] & 0x0F, 8);  // deflate; the window is sized to the image
    EXPECT_EQ(idat[5] >> 6, 0);
  }
  DecodedImage empty{0, 0, PixelLayout::Rgb, {}};
  EXPECT_FALSE(encode_png(empty));
  EXPECT_FALSE(encode_jpeg(empty));
}

TEST(CoverConversion, KeepsTargetFormatBytesAndConvertsOthers) {
  const Bytes png = fixture("rgba.png");
  const Bytes jpeg = fixture("rgb.jpg");

  auto kept_png = convert_cover_image(png, CoverFormat::Png);
  ASSERT_TRUE(kept_png) << kept_png.error();
  EXPECT_EQ(kept_png->bytes, png);
  EXPECT_EQ(kept_png->media_type, "image/png");

  auto kept_jpeg = convert_cover_image(jpeg, CoverFormat::Jpeg);
  ASSERT_TRUE(kept_jpeg) << kept_jpeg.error();
  EXPECT_EQ(kept_jpeg->bytes, jpeg);
  EXPECT_EQ(kept_jpeg->media_type, "image/jpeg");

  // PNG with transparency to JPEG: transparent pixels end up white.
  auto to_jpeg = convert_cover_image(png, CoverFormat::Jpeg);
  ASSERT_TRUE(to_jpeg) << to_jpeg.error();
  EXPECT_EQ(to_jpeg->media_type, "image/jpeg");
  EXPECT_EQ(sniff_image_format(to_jpeg->bytes), ImageFormat::Jpeg);
  auto flat = decode_image(to_jpeg->bytes);
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->width, 4u);
  EXPECT_EQ(flat->height, 2u);

  // JPEG, GIF and WebP to PNG at their own size.
  for (const char* name : {"rgb.jpg", "animated.gif", "lossless.webp"}) {
    SCOPED_TRACE(name);
    const Bytes bytes = fixture(name);
    auto to_png = convert_cover_image(bytes, CoverFormat::Png);
    ASSERT_TRUE(to_png) << to_png.error();
    EXPECT_EQ(to_png->media_type, "image/png");
    auto back = decode_image(to_png->bytes);
    auto original = decode_image(bytes);
    ASSERT_TRUE(back && original);
    EXPECT_EQ(back->pixels, original->pixels);
  }

  auto not_image = convert_cover_image(Bytes{'h', 'e', 'l', 'l', 'o'}, CoverFormat::Jpeg);
  ASSERT_FALSE(not_image);
  EXPECT_EQ(not_image.error(), "the image format could not be determined");
  auto bmp = convert_cover_image(fixture("rgb.bmp"), CoverFormat::Png);
  ASSERT_FALSE(bmp);
  EXPECT_EQ(bmp.error(), "BMP images are not supported");
}

}  // namespace
}  // namespace quelp::core
