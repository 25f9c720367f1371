// Image codecs for covers: signature detection, decoding of JPEG, PNG, GIF and
// WebP, encoding of JPEG and PNG, and the conversion of a new cover into the
// format of the one it replaces. Errors are the codec's own short texts; callers
// wrap them as "invalid image: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelp::core {

// Formats that the signature table knows. BMP and TIFF are recognised only to
// be refused by name.
enum class ImageFormat { Jpeg, Png, Gif, Webp, Bmp, Tiff };

// The most bytes a decoded image may need (width × height × channels).
inline constexpr std::uint64_t max_decoded_image_bytes = 536'870'912;

// The format named by the first bytes, or none when no signature matches.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// The format of the bytes when it is one the decoders read; the error text for
// unknown signatures and for BMP and TIFF.
std::expected<ImageFormat, std::string> detect_image_format(std::span<const std::uint8_t> bytes);

std::string_view image_format_name(ImageFormat format);        // "JPEG", "PNG", ...
std::string_view image_format_media_type(ImageFormat format);  // "image/jpeg", ...

// Channel layout of decoded 8-bit pixels, rows packed without padding.
enum class PixelLayout { Gray, GrayAlpha, Rgb, Rgba };
int pixel_layout_channels(PixelLayout layout);

// What a decoder learns from the header alone: the size and layout that
// decoding would produce (for GIF and animated WebP, the whole canvas).
struct ImageHeader {
  ImageFormat format = ImageFormat::Jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  std::vector<std::uint8_t> pixels;  // width × height × channels bytes
};

// Reads the header of an image the decoders support, and refuses one whose
// decoded pixels would exceed max_decoded_image_bytes.
std::expected<ImageHeader, std::string> read_image_header(std::span<const std::uint8_t> bytes);

// Decodes the whole image (the first frame of an animation, composed on its
// canvas). CMYK and YCCK JPEGs come out as RGB; 16-bit PNG samples are scaled
// to 8 bits; palettes and transparency keys are expanded.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

// Flattens onto white and encodes RGB as a baseline JPEG at quality 75.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const DecodedImage& image);

// Encodes in the image's own layout with fast compression and adaptive filters.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const DecodedImage& image);

enum class CoverFormat { Jpeg, Png };

struct CoverBytes {
  std::vector<std::uint8_t> bytes;
  std::string media_type;  // "image/jpeg" or "image/png"
};

// Brings new cover bytes into the target format: bytes already in it are kept
// as they are (without decoding); others are decoded and re-encoded at their
// own size.
std::expected<CoverBytes, std::string> convert_cover_image(std::span<const std::uint8_t> bytes,
                                                           CoverFormat target);

}  // namespace quelp::core
