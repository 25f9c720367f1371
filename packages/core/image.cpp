#include "core/image.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quelp::core {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes bytes, std::string_view signature, std::size_t at = 0) {
  if (bytes.size() < at + signature.size()) return false;
  return std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

// Refuses a size whose decoded pixels would not fit the cap. The product is
// checked by division so that no multiplication can overflow.
std::expected<void, std::string> check_decoded_size(std::uint64_t width, std::uint64_t height,
                                                     int channels) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the image has no pixels"));
  std::uint64_t row = width * static_cast<std::uint64_t>(channels);  // width < 2^32
  if (height > max_decoded_image_bytes / row) {
    return std::unexpected(fmt::format(
        "a {}×{} image needs more than {} bytes when decoded", width, height,
        max_decoded_image_bytes));
  }
  return {};
}

// The header when its decoded pixels fit the cap.
std::expected<ImageHeader, std::string> checked_header(const ImageHeader& header) {
  auto size = check_decoded_size(header.width, header.height, pixel_layout_channels(header.layout));
  if (!size) return std::unexpected(size.error());
  return header;
}

PixelLayout layout_of_channels(int channels) {
  switch (channels) {
    case 1: return PixelLayout::Gray;
    case 2: return PixelLayout::GrayAlpha;
    case 3: return PixelLayout::Rgb;
    default: return PixelLayout::Rgba;
  }
}

// ---------------------------------------------------------------- JPEG

// Progressive JPEGs can hold thousands of tiny scans that each cost a pass over
// the whole image; a real cover never needs more than a few dozen.
constexpr int max_jpeg_scans = 1000;

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are silent, except that image data ending before all its pixels
// (which the library would pad with grey) refuses the image: the file was cut
// short or claims a larger size than it holds.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) jpeg_fail(cinfo);
}

void jpeg_silent_output(j_common_ptr) {}

void jpeg_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > max_jpeg_scans) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "the JPEG has more than %d scans",
                  max_jpeg_scans);
    std::longjmp(err->jump, 1);
  }
}

void install_jpeg_errors(JpegErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_message;
  err.pub.output_message = jpeg_silent_output;
  err.message[0] = '\0';
}

// The state of one JPEG decode. The functions that call setjmp touch only
// this record (through a reference), so a longjmp leaves nothing indeterminate.
struct JpegDecode {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  jpeg_progress_mgr progress{};
  bool created = false;
  bool cmyk = false;
  ImageHeader header;
  std::vector<std::uint8_t> row;
  DecodedImage image;

  JpegDecode() = default;
  JpegDecode(const JpegDecode&) = delete;
  JpegDecode& operator=(const JpegDecode&) = delete;
  ~JpegDecode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpeg_read_header_guarded(JpegDecode& d, Bytes bytes) {
  install_jpeg_errors(d.err);
  d.cinfo.err = &d.err.pub;
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.progress.progress_monitor = jpeg_progress;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  switch (d.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      d.cinfo.out_color_space = JCS_GRAYSCALE;
      d.header.layout = PixelLayout::Gray;
      break;
    case JCS_CMYK:
    case JCS_YCCK:  // the library turns YCCK into CMYK
      d.cinfo.out_color_space = JCS_CMYK;
      d.cmyk = true;
      d.header.layout = PixelLayout::Rgb;
      break;
    default:
      d.cinfo.out_color_space = JCS_RGB;
      d.header.layout = PixelLayout::Rgb;
      break;
  }
  d.header.format = ImageFormat::Jpeg;
  d.header.width = d.cinfo.image_width;
  d.header.height = d.cinfo.image_height;
  return true;
}

// CMYK to RGB. Files with an Adobe marker store the channels inverted (255 is
// no ink), which is how nearly every CMYK JPEG is written.
void cmyk_row_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width,
                     bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

bool jpeg_decode_guarded(JpegDecode& d) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  const std::uint32_t width = d.cinfo.output_width;
  const std::uint32_t height = d.cinfo.output_height;
  const int out_channels = pixel_layout_channels(d.header.layout);
  d.row.resize(static_cast<std::size_t>(width) * d.cinfo.output_components);
  d.image.width = width;
  d.image.height = height;
  d.image.layout = d.header.layout;
  d.image.pixels.reserve(static_cast<std::size_t>(width) * height * out_channels);
  const std::size_t out_row = static_cast<std::size_t>(width) * out_channels;
  while (d.cinfo.output_scanline < height) {
    JSAMPROW rows[1] = {d.row.data()};
    if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1) continue;
    std::size_t at = d.image.pixels.size();
    d.image.pixels.resize(at + out_row);
    if (d.cmyk) {
      cmyk_row_to_rgb(d.row.data(), d.image.pixels.data() + at, width,
                      d.cinfo.saw_Adobe_marker);
    } else {
      std::memcpy(d.image.pixels.data() + at, d.row.data(), out_row);
    }
  }
  return true;
}

std::expected<ImageHeader, std::string> jpeg_header(JpegDecode& d, Bytes bytes) {
  if (!jpeg_read_header_guarded(d, bytes)) return std::unexpected(std::string(d.err.message));
  return checked_header(d.header);
}

std::expected<DecodedImage, std::string> decode_jpeg(Bytes bytes) {
  JpegDecode d;
  auto header = jpeg_header(d, bytes);
  if (!header) return std::unexpected(header.error());
  if (!jpeg_decode_guarded(d)) return std::unexpected(std::string(d.err.message));
  return std::move(d.image);
}

// ---------------------------------------------------------------- PNG

struct PngDecode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes bytes;
  std::size_t pos = 0;
  char message[256] = {};
  bool interlaced = false;
  ImageHeader header;
  std::vector<std::uint8_t> row;
  std::vector<png_bytep> rows;
  DecodedImage image;

  PngDecode() = default;
  PngDecode(const PngDecode&) = delete;
  PngDecode& operator=(const PngDecode&) = delete;
  ~PngDecode() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void copy_message(char* to, std::size_t size, const char* text) {
  std::snprintf(to, size, "%s", text ? text : "");
}

[[noreturn]] void png_decode_error(png_structp png, png_const_charp text) {
  auto* d = static_cast<PngDecode*>(png_get_error_ptr(png));
  copy_message(d->message, sizeof d->message, text);
  png_longjmp(png, 1);
}

void png_silent_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (d->bytes.size() - d->pos < length) png_error(png, "the PNG data ends early");
  std::memcpy(out, d->bytes.data() + d->pos, length);
  d->pos += length;
}

bool png_read_header_guarded(PngDecode& d) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &d, png_read_bytes);
  png_read_info(d.png, d.info);
  const int colour = png_get_color_type(d.png, d.info);
  const int depth = png_get_bit_depth(d.png, d.info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
  if (png_get_valid(d.png, d.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(d.png);
  if (depth == 16) png_set_scale_16(d.png);
  d.interlaced = png_set_interlace_handling(d.png) > 1;
  png_read_update_info(d.png, d.info);
  d.header.format = ImageFormat::Png;
  d.header.width = png_get_image_width(d.png, d.info);
  d.header.height = png_get_image_height(d.png, d.info);
  d.header.layout = layout_of_channels(png_get_channels(d.png, d.info));
  return true;
}

bool png_decode_guarded(PngDecode& d) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  const std::size_t row_bytes = png_get_rowbytes(d.png, d.info);
  const std::uint32_t height = d.header.height;
  d.image.width = d.header.width;
  d.image.height = height;
  d.image.layout = d.header.layout;
  if (d.interlaced) {
    // Every pass touches the whole image, so it is read into one buffer.
    d.image.pixels.resize(row_bytes * height);
    d.rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) d.rows[y] = d.image.pixels.data() + row_bytes * y;
    png_read_image(d.png, d.rows.data());
  } else {
    // Row by row, so that a file that claims a large size but holds little
    // data fails before the whole buffer is touched.
    d.row.resize(row_bytes);
    d.image.pixels.reserve(row_bytes * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      png_read_row(d.png, d.row.data(), nullptr);
      d.image.pixels.insert(d.image.pixels.end(), d.row.begin(), d.row.end());
    }
  }
  return true;
}

std::expected<ImageHeader, std::string> png_header(PngDecode& d, Bytes bytes) {
  d.bytes = bytes;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, png_decode_error, png_silent_warning);
  if (!d.png) return std::unexpected(std::string("the PNG decoder could not start"));
  d.info = png_create_info_struct(d.png);
  if (!d.info) return std::unexpected(std::string("the PNG decoder could not start"));
  if (!png_read_header_guarded(d)) return std::unexpected(std::string(d.message));
  return checked_header(d.header);
}

std::expected<DecodedImage, std::string> decode_png(Bytes bytes) {
  PngDecode d;
  auto header = png_header(d, bytes);
  if (!header) return std::unexpected(header.error());
  if (!png_decode_guarded(d)) return std::unexpected(std::string(d.message));
  return std::move(d.image);
}

// ---------------------------------------------------------------- GIF

struct GifInput {
  Bytes bytes;
  std::size_t pos = 0;
};

int gif_read_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  if (length <= 0) return 0;
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length),
                                           in->bytes.size() - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// Some failed reads leave no error code behind; those are damaged data.
std::string gif_error_text(int code) {
  const char* text = code == 0 ? nullptr : GifErrorString(code);
  return text ? std::string(text) : std::string("the GIF data is damaged or ends early");
}

// An opened GIF positioned at the image data of its first frame.
struct GifFirstFrame {
  GifInput input;
  GifHandle gif;
  int transparent = -1;
  ImageHeader header;
};

std::expected<void, std::string> gif_open_first_frame(GifFirstFrame& f, Bytes bytes) {
  f.input.bytes = bytes;
  int error = 0;
  f.gif.reset(DGifOpen(&f.input, gif_read_bytes, &error));
  if (!f.gif) return std::unexpected(gif_error_text(error));
  GifFileType* gif = f.gif.get();
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return std::unexpected(gif_error_text(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("the GIF holds no image"));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
        return std::unexpected(gif_error_text(gif->Error));
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          f.transparent = control.TransparentColor;
        }
      }
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
          return std::unexpected(gif_error_text(gif->Error));
        }
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gif_error_text(gif->Error));
      const GifImageDesc& desc = gif->Image;
      if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) {
        return std::unexpected(std::string("the GIF's first frame has no pixels"));
      }
      if (!desc.ColorMap && !gif->SColorMap) {
        return std::unexpected(std::string("the GIF has no colour table"));
      }
      // The canvas is the logical screen; a file that leaves it empty gets
      // one that holds the first frame.
      std::uint32_t width = static_cast<std::uint32_t>(gif->SWidth);
      std::uint32_t height = static_cast<std::uint32_t>(gif->SHeight);
      if (width == 0 || height == 0) {
        width = static_cast<std::uint32_t>(desc.Left + desc.Width);
        height = static_cast<std::uint32_t>(desc.Top + desc.Height);
      }
      if (auto size = check_decoded_size(width, height, 4); !size) return size;
      if (auto size = check_decoded_size(desc.Width, desc.Height, 4); !size) return size;
      f.header = {ImageFormat::Gif, width, height, PixelLayout::Rgba};
      return {};
    }
  }
}

std::expected<DecodedImage, std::string> decode_gif(Bytes bytes) {
  GifFirstFrame f;
  if (auto opened = gif_open_first_frame(f, bytes); !opened) return std::unexpected(opened.error());
  GifFileType* gif = f.gif.get();
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  DecodedImage image;
  image.width = f.header.width;
  image.height = f.header.height;
  image.layout = PixelLayout::Rgba;
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));

  auto put_line = [&](int frame_y) {
    std::uint64_t y = static_cast<std::uint64_t>(desc.Top) + frame_y;
    if (y >= image.height) return;
    std::uint8_t* out = image.pixels.data() + y * image.width * 4;
    for (int x = 0; x < desc.Width; ++x) {
      std::uint64_t cx = static_cast<std::uint64_t>(desc.Left) + x;
      if (cx >= image.width) break;
      int index = line[x];
      if (index == f.transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      std::uint8_t* p = out + cx * 4;
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  };

  auto read_line = [&]() -> bool { return DGifGetLine(gif, line.data(), desc.Width) != GIF_ERROR; };
  if (desc.Interlace) {
    static constexpr int start[] = {0, 4, 2, 1};
    static constexpr int step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = start[pass]; y < desc.Height; y += step[pass]) {
        if (!read_line()) return std::unexpected(gif_error_text(gif->Error));
        put_line(y);
      }
    }
  } else {
    for (int y = 0; y < desc.Height; ++y) {
      if (!read_line()) return std::unexpected(gif_error_text(gif->Error));
      put_line(y);
    }
  }
  return image;
}

// ---------------------------------------------------------------- WebP

std::expected<std::pair<ImageHeader, bool>, std::string> webp_header(Bytes bytes) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  switch (status) {
    case VP8_STATUS_OK: break;
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return std::unexpected(std::string("the WebP header ends early"));
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return std::unexpected(std::string("the WebP uses a feature that can't be read"));
    default: return std::unexpected(std::string("the WebP header is damaged"));
  }
  const bool animated = features.has_animation != 0;
  ImageHeader header{ImageFormat::Webp, static_cast<std::uint32_t>(features.width),
                     static_cast<std::uint32_t>(features.height),
                     animated || features.has_alpha ? PixelLayout::Rgba : PixelLayout::Rgb};
  if (auto size = checked_header(header); !size) return std::unexpected(size.error());
  return std::pair{header, animated};
}

struct WebPAnimDeleter {
  void operator()(WebPAnimDecoder* dec) const { WebPAnimDecoderDelete(dec); }
};

std::expected<DecodedImage, std::string> decode_webp(Bytes bytes) {
  auto parsed = webp_header(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto [header, animated] = *parsed;
  DecodedImage image;
  image.width = header.width;
  image.height = header.height;
  image.layout = header.layout;
  const int channels = pixel_layout_channels(header.layout);
  const std::size_t stride = static_cast<std::size_t>(header.width) * channels;
  if (animated) {
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
      return std::unexpected(std::string("the WebP decoder could not start"));
    }
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, WebPAnimDeleter> dec(WebPAnimDecoderNew(&data, &options));
    if (!dec) return std::unexpected(std::string("the animated WebP can't be read"));
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != header.width ||
        info.canvas_height != header.height) {
      return std::unexpected(std::string("the animated WebP can't be read"));
    }
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame) {
      return std::unexpected(std::string("the first frame of the animated WebP can't be decoded"));
    }
    image.pixels.assign(frame, frame + stride * header.height);
    return image;
  }
  image.pixels.resize(stride * header.height);
  std::uint8_t* done =
      header.layout == PixelLayout::Rgba
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                               image.pixels.size(), static_cast<int>(stride))
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(),
                              image.pixels.size(), static_cast<int>(stride));
  if (!done) return std::unexpected(std::string("the WebP image can't be decoded"));
  return image;
}

// ---------------------------------------------------------------- encoders

// Each colour channel c with alpha a becomes (c × a + 255 × (255 − a)) ÷ 255,
// truncated; grey is spread over the three channels first.
void flatten_row_onto_white(const std::uint8_t* in, PixelLayout layout, std::uint32_t width,
                            std::uint8_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, out += 3) {
    unsigned r, g, b, a;
    switch (layout) {
      case PixelLayout::Gray: r = g = b = in[0]; a = 255; in += 1; break;
      case PixelLayout::GrayAlpha: r = g = b = in[0]; a = in[1]; in += 2; break;
      case PixelLayout::Rgb: r = in[0]; g = in[1]; b = in[2]; a = 255; in += 3; break;
      default: r = in[0]; g = in[1]; b = in[2]; a = in[3]; in += 4; break;
    }
    out[0] = static_cast<std::uint8_t>((r * a + 255 * (255 - a)) / 255);
    out[1] = static_cast<std::uint8_t>((g * a + 255 * (255 - a)) / 255);
    out[2] = static_cast<std::uint8_t>((b * a + 255 * (255 - a)) / 255);
  }
}

std::expected<void, std::string> check_pixels(const DecodedImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("the image has no pixels"));
  std::uint64_t need = static_cast<std::uint64_t>(image.width) * image.height *
                       pixel_layout_channels(image.layout);
  if (image.pixels.size() != need) {
    return std::unexpected(std::string("the image's pixels don't match its size"));
  }
  return {};
}

struct JpegEncode {
  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  bool created = false;
  std::vector<std::uint8_t> row;

  JpegEncode() = default;
  JpegEncode(const JpegEncode&) = delete;
  JpegEncode& operator=(const JpegEncode&) = delete;
  ~JpegEncode() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

bool jpeg_encode_guarded(JpegEncode& e, const DecodedImage& image) {
  install_jpeg_errors(e.err);
  e.cinfo.err = &e.err.pub;
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.out, &e.out_size);
  e.cinfo.image_width = image.width;
  e.cinfo.image_height = image.height;
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  // Quality 75: the standard quantisation tables scaled by 50 %.
  jpeg_set_quality(&e.cinfo, 75, TRUE);
  jpeg_start_compress(&e.cinfo, TRUE);
  e.row.resize(static_cast<std::size_t>(image.width) * 3);
  const std::size_t in_row =
      static_cast<std::size_t>(image.width) * pixel_layout_channels(image.layout);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    flatten_row_onto_white(image.pixels.data() + in_row * e.cinfo.next_scanline, image.layout,
                           image.width, e.row.data());
    JSAMPROW rows[1] = {e.row.data()};
    jpeg_write_scanlines(&e.cinfo, rows, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

struct PngEncode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = {};
  std::vector<std::uint8_t> out;

  PngEncode() = default;
  PngEncode(const PngEncode&) = delete;
  PngEncode& operator=(const PngEncode&) = delete;
  ~PngEncode() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

[[noreturn]] void png_encode_error(png_structp png, png_const_charp text) {
  auto* e = static_cast<PngEncode*>(png_get_error_ptr(png));
  copy_message(e->message, sizeof e->message, text);
  png_longjmp(png, 1);
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* e = static_cast<PngEncode*>(png_get_io_ptr(png));
  e->out.insert(e->out.end(), data, data + length);
}

void png_flush_nothing(png_structp) {}

bool png_encode_guarded(PngEncode& e, const DecodedImage& image) {
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_set_write_fn(e.png, &e, png_write_bytes, png_flush_nothing);
  int colour = PNG_COLOR_TYPE_RGB_ALPHA;
  switch (image.layout) {
    case PixelLayout::Gray: colour = PNG_COLOR_TYPE_GRAY; break;
    case PixelLayout::GrayAlpha: colour = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PixelLayout::Rgb: colour = PNG_COLOR_TYPE_RGB; break;
    case PixelLayout::Rgba: colour = PNG_COLOR_TYPE_RGB_ALPHA; break;
  }
  png_set_IHDR(e.png, e.info, image.width, image.height, 8, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(e.png, Z_BEST_SPEED);
  png_set_filter(e.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // chosen per row
  png_write_info(e.png, e.info);
  const std::size_t row_bytes =
      static_cast<std::size_t>(image.width) * pixel_layout_channels(image.layout);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(e.png, const_cast<png_bytep>(image.pixels.data() + row_bytes * y));
  }
  png_write_end(e.png, e.info);
  return true;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::Webp;
  if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
  if (starts_with(bytes, std::string_view("II*\0", 4)) ||
      starts_with(bytes, std::string_view("MM\0*", 4))) {
    return ImageFormat::Tiff;
  }
  return std::nullopt;
}

std::expected<ImageFormat, std::string> detect_image_format(std::span<const std::uint8_t> bytes) {
  auto format = sniff_image_format(bytes);
  if (!format) return std::unexpected(std::string("the image format could not be determined"));
  if (*format == ImageFormat::Bmp || *format == ImageFormat::Tiff) {
    return std::unexpected(fmt::format("{} images are not supported", image_format_name(*format)));
  }
  return *format;
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Tiff: return "TIFF";
  }
  return "image";
}

std::string_view image_format_media_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::Webp: return "image/webp";
    case ImageFormat::Bmp: return "image/bmp";
    case ImageFormat::Tiff: return "image/tiff";
  }
  return "image/jpeg";
}

int pixel_layout_channels(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray: return 1;
    case PixelLayout::GrayAlpha: return 2;
    case PixelLayout::Rgb: return 3;
    case PixelLayout::Rgba: return 4;
  }
  return 4;
}

std::expected<ImageHeader, std::string> read_image_header(std::span<const std::uint8_t> bytes) {
  auto format = detect_image_format(bytes);
  if (!format) return std::unexpected(format.error());
  switch (*format) {
    case ImageFormat::Jpeg: {
      JpegDecode d;
      return jpeg_header(d, bytes);
    }
    case ImageFormat::Png: {
      PngDecode d;
      return png_header(d, bytes);
    }
    case ImageFormat::Gif: {
      GifFirstFrame f;
      if (auto opened = gif_open_first_frame(f, bytes); !opened) {
        return std::unexpected(opened.error());
      }
      return f.header;
    }
    case ImageFormat::Webp: {
      auto parsed = webp_header(bytes);
      if (!parsed) return std::unexpected(parsed.error());
      return parsed->first;
    }
    default: break;
  }
  return std::unexpected(std::string("the image format could not be determined"));
}

std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  auto format = detect_image_format(bytes);
  if (!format) return std::unexpected(format.error());
  switch (*format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Gif: return decode_gif(bytes);
    case ImageFormat::Webp: return decode_webp(bytes);
    default: break;
  }
  return std::unexpected(std::string("the image format could not be determined"));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const DecodedImage& image) {
  if (auto ok = check_pixels(image); !ok) return std::unexpected(ok.error());
  JpegEncode e;
  if (!jpeg_encode_guarded(e, image)) return std::unexpected(std::string(e.err.message));
  return std::vector<std::uint8_t>(e.out, e.out + e.out_size);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const DecodedImage& image) {
  if (auto ok = check_pixels(image); !ok) return std::unexpected(ok.error());
  PngEncode e;
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, png_encode_error, png_silent_warning);
  if (!e.png) return std::unexpected(std::string("the PNG encoder could not start"));
  e.info = png_create_info_struct(e.png);
  if (!e.info) return std::unexpected(std::string("the PNG encoder could not start"));
  if (!png_encode_guarded(e, image)) return std::unexpected(std::string(e.message));
  return std::move(e.out);
}

std::expected<CoverBytes, std::string> convert_cover_image(std::span<const std::uint8_t> bytes,
                                                           CoverFormat target) {
  auto format = detect_image_format(bytes);
  if (!format) return std::unexpected(format.error());
  const ImageFormat wanted = target == CoverFormat::Png ? ImageFormat::Png : ImageFormat::Jpeg;
  const std::string media_type(image_format_media_type(wanted));
  if (*format == wanted) return CoverBytes{{bytes.begin(), bytes.end()}, media_type};
  auto image = decode_image(bytes);
  if (!image) return std::unexpected(image.error());
  auto encoded = target == CoverFormat::Png ? encode_png(*image) : encode_jpeg(*image);
  if (!encoded) return std::unexpected(encoded.error());
  return CoverBytes{std::move(*encoded), media_type};
}

}  // namespace quelp::core
