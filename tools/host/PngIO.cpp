/*
 * Reads and writes PNG files with libpng, converting between its sample layouts and the host's
 * float RGBA image. Both directions route libpng errors through pngFail, which stores the message
 * and jumps back to a setjmp in readPng or writePng; those turn it into an exception naming the
 * path. Reading opens only regular files, then sets up expansions so every input comes out as 8-
 * or 16-bit RGBA before scaling to 0..1. Writing quantizes the whole image first, then streams it
 * into a StagedFile whose commit runs only after libpng has finished.
 */
#include "PngIO.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "StagedFile.h"

namespace fmrhost {

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Installed as libpng's error handler, it must not return; the jump lands in the setjmp branch of
// readPng or writePng, which throws with this message.
[[noreturn]] void pngFail(png_structp png, png_const_charp message) {
    // Leave libpng through its jump buffer; the message is kept in the error pointer.
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text) *text = message ? message : "libpng error";
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop a read or write.
void pngWarn(png_structp, png_const_charp) {}

// libpng's own writer says "Write Error" for any failure; this one says the system's
// reason (a full disk: "No space left on device"). The bytes go into the staged
// file's stream, whose close (StagedFile::commit) reports a failure of the last ones.
void pngWrite(png_structp png, png_bytep data, size_t size) {
    FILE* stream = static_cast<FILE*>(png_get_io_ptr(png));
    // Cleared first, so a short write that sets no errno is reported as EIO rather than a stale
    // earlier error.
    errno = 0;
    if (std::fwrite(data, 1, size, stream) != size) {
        const int error = errno;
        png_error(png, std::strerror(error != 0 ? error : EIO));
    }
}

void pngFlush(png_structp) {}

// The file at `path` open for reading; only a regular file is, and the open does not
// wait for a writer (a FIFO where a frame of a sequence was expected).
FilePtr openForReading(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from blocking; the fstat below then refuses it as not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open PNG file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot open PNG file " + path + ": it is not a regular file");
    }
    // On success the FILE owns the descriptor; on failure the descriptor is still ours and must be
    // closed by hand.
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        throw std::runtime_error("cannot open PNG file " + path + ": " + std::strerror(errno));
    }
    return file;
}

}  // namespace

RgbaImage readPng(const std::string& path) {
    FilePtr file = openForReading(path);
    png_byte signature[8];
    // The signature is checked before libpng is set up, so a non-PNG gives a plain message;
    // png_set_sig_bytes below tells libpng these 8 bytes are consumed.
    if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        throw std::runtime_error("not a PNG file: " + path);

    std::string error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngFail, pngWarn);
    if (!png) throw std::runtime_error("libpng: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw std::runtime_error("libpng: out of memory");
    }
    // Everything that must outlive a longjmp lives outside this frame's automatic
    // variables that setjmp could clobber.
    auto image = std::make_unique<RgbaImage>();
    auto rows = std::make_unique<std::vector<png_bytep>>();
    auto data = std::make_unique<std::vector<uint8_t>>();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error("cannot read PNG file " + path + ": " + error);
    }
    png_init_io(png, file.get());
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    // These transforms together make every colour type come out as four channels: palette and grey
    // become RGB, tRNS becomes alpha, and an image with neither alpha nor tRNS gets an opaque
    // filler.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    // Asked for before png_read_update_info so png_read_image merges interlace passes into full
    // rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const int bits = png_get_bit_depth(png, info);
    if (bits == 16) png_set_swap(png);  // host byte order (little-endian)
    const size_t rowBytes = png_get_rowbytes(png, info);
    data->resize(rowBytes * height);
    rows->resize(height);
    // Row pointers index into one contiguous buffer, so the conversion below can address rows by y
    // times rowBytes.
    for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = data->data() + y * rowBytes;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    *image = RgbaImage(int32_t(width), int32_t(height));
    for (png_uint_32 y = 0; y < height; ++y) {
        const uint8_t* row = (*data).data() + y * rowBytes;
        for (png_uint_32 x = 0; x < width; ++x) {
            float* out = image->at(int32_t(x), int32_t(y));
            for (int c = 0; c < 4; ++c) {
                if (bits == 16) {
                    uint16_t v;
                    // memcpy avoids an unaligned 16-bit load; 32768 reads as about 0.50001.
                    std::memcpy(&v, row + (x * 4 + c) * 2, 2);
                    out[c] = v / 65535.0f;
                } else {
                    // 8-bit samples scale by 255, so 128 becomes about 0.502.
                    out[c] = row[x * 4 + c] / 255.0f;
                }
            }
        }
    }
    return std::move(*image);
}

void writePng(const std::string& path, const RgbaImage& image, int bits) {
    // Only these two depths map onto the byte layouts written below.
    if (bits != 8 && bits != 16) throw std::invalid_argument("PNG bits must be 8 or 16");
    if (image.empty()) throw std::invalid_argument("cannot write an empty PNG: " + path);
    const size_t bytesPerChannel = size_t(bits / 8);
    const size_t rowBytes = size_t(image.width) * 4 * bytesPerChannel;
    std::vector<uint8_t> data(rowBytes * size_t(image.height));
    const float maxValue = bits == 16 ? 65535.0f : 255.0f;
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* row = data.data() + size_t(y) * rowBytes;
        for (int32_t x = 0; x < image.width; ++x) {
            const float* in = image.at(x, y);
            for (int c = 0; c < 4; ++c) {
                float v = in[c];
                // Clamps to 0..1; a NaN fails both comparisons and becomes 0.
                v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN gives 0
                // Rounds to nearest: 0.5 at 8 bits gives 0.5 × 255 + 0.5 = 128, and at 16 bits
                // gives 32768.
                const uint32_t q = uint32_t(v * maxValue + 0.5f);
                if (bits == 16) {  // PNG stores 16-bit samples big-endian
                    // 32768 is stored as the bytes 0x80 then 0x00.
                    row[(size_t(x) * 4 + c) * 2] = uint8_t(q >> 8);
                    row[(size_t(x) * 4 + c) * 2 + 1] = uint8_t(q & 0xFF);
                } else {
                    row[size_t(x) * 4 + c] = uint8_t(q);
                }
            }
        }
    }

    // Quantizing happens before the staged file is made, so only the libpng stage below can fail
    // with the file open.
    StagedFile file(path);
    FILE* const stream = file.stream();
    std::string error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, pngFail, pngWarn);
    if (!png) throw std::runtime_error("libpng: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("libpng: out of memory");
    }
    auto rows = std::make_unique<std::vector<png_bytep>>(size_t(image.height));
    for (int32_t y = 0; y < image.height; ++y)
        (*rows)[size_t(y)] = data.data() + size_t(y) * rowBytes;
    // A libpng failure lands here, destroys the write struct and throws before commit, so the
    // staged file is never committed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot write PNG file " + path + ": " + error);
    }
    // A custom write function in place of png_init_io, so a failed write reports the system's
    // reason through pngWrite.
    png_set_write_fn(png, stream, pngWrite, pngFlush);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), bits,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Runs only after png_write_end returned, so only a fully written image is committed.
    file.commit();
}

}  // namespace fmrhost
