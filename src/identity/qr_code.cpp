/*
 * Turns a text into a QR code image held wholly in memory. libqrencode works out the grid of
 * modules, the grid is drawn enlarged into a white grayscale buffer, and libpng compresses that
 * buffer into a string, which is returned as base64 in a data URL.
 */
#include "identity/qr_code.hpp"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernel/base64.hpp"

namespace qv::identity {

namespace {

constexpr int kQuietZone = 4;  // modules of white around the code

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Encodes the rows as an 8-bit grayscale PNG into out; false when libpng failed. Nothing here
// needs destruction across libpng's longjmp.
bool write_png(const std::vector<png_bytep>& rows, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this setjmp, which then returns non-zero, so one
  // branch cleans up after a failed allocation and a failed write alike. Both pointers are
  // assigned before setjmp and so still hold their values after the jump.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, append_to_string, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, const_cast<png_bytepp>(rows.data()));
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string qr_code_data_url(const std::string& text, int size) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, /*casesensitive=*/1), &QRcode_free);
  if (!code) throw std::runtime_error("QR: the text cannot be encoded");
  const int modules = code->width + 2 * kQuietZone;
  // Whole pixels per module, rounded down so that modules stay equally sized. A code 21 modules
  // wide has 29 with the quiet zone; at size 200 the scale is 6 and 174 pixels are used. The
  // origin is then 26 / 2 + 4 * 6 = 37, where the first module starts. A zero or negative size
  // also ends at the check below, before it is used to size the buffer.
  const int scale = size / modules;
  if (scale < 1) throw std::runtime_error("QR: the code does not fit the image");
  const int origin = (size - scale * modules) / 2 + kQuietZone * scale;

  // Starts all white, so the quiet zone and the leftover border need no drawing and the loops
  // paint dark modules only.
  std::vector<png_byte> pixels(static_cast<std::size_t>(size) * size, 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: a dark module
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = &pixels[static_cast<std::size_t>(origin + y * scale + dy) * size];
        std::fill_n(row + origin + x * scale, scale, png_byte{0});
      }
    }
  }
  // The row pointers refer into pixels, which must not be resized until the PNG is written.
  std::vector<png_bytep> rows(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) rows[y] = &pixels[static_cast<std::size_t>(y) * size];
  std::string png;
  if (!write_png(rows, size, &png)) throw std::runtime_error("QR: the PNG image could not be written");
  return "data:image/png;base64," + base64_encode(png);
}

}  // namespace qv::identity
