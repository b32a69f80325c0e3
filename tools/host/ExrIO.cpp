#include "ExrIO.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>

#include <Iex.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "StagedFile.h"

namespace fmrhost {

namespace {

// The library's output stream over a staged file: it writes at any offset (the
// scan-line table is filled in last, at the front, when the library's file object
// goes, which swallows any error then: the stream keeps the first one).
class StagedStream : public Imf::OStream {
public:
    explicit StagedStream(StagedFile& file) : Imf::OStream(file.target().c_str()), file_(file) {}
    void write(const char c[], int n) override {
        try {
            file_.writeAt(position_, c, size_t(n));
        } catch (const std::exception& e) {
            if (error_.empty()) error_ = e.what();
            throw;
        }
        position_ += uint64_t(n);
    }
    uint64_t tellp() override { return position_; }
    void seekp(uint64_t position) override { position_ = position; }
    // The first write that failed, empty when none did.
    const std::string& error() const { return error_; }

private:
    StagedFile& file_;
    uint64_t position_ = 0;
    std::string error_;
};

constexpr const char* kChannels[4] = {"R", "G", "B", "A"};

// Slices into the interleaved RGBA floats of `base`, whose pixel (0, 0) is the data
// window's corner: the library addresses pixel (x, y) as base + x·xStride + y·yStride.
void addSlices(Imf::FrameBuffer& frame, float* first, int minX, int minY, int width,
               double alphaFill) {
    const size_t xStride = 4 * sizeof(float);
    const size_t yStride = xStride * size_t(width);
    char* base = reinterpret_cast<char*>(first) - ptrdiff_t(minX) * ptrdiff_t(xStride) -
                 ptrdiff_t(minY) * ptrdiff_t(yStride);
    for (int c = 0; c < 4; ++c) {
        frame.insert(kChannels[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xStride,
                                              yStride, 1, 1, c == 3 ? alphaFill : 0.0));
    }
}

}  // namespace

void writeExr(const std::string& path, const RgbaImage& image) {
    if (image.empty()) throw std::runtime_error("cannot write " + path + ": the image is empty");
    StagedFile staged(path);
    writeExrInto(staged, image);
}

void writeExrInto(StagedFile& staged, const RgbaImage& image) {
    const std::string& path = staged.target();
    if (image.empty()) throw std::runtime_error("cannot write " + path + ": the image is empty");
    StagedStream stream(staged);
    try {
        Imf::Header header(image.width, image.height);
        header.compression() = Imf::ZIP_COMPRESSION;
        for (const char* c : kChannels) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
        {
            // The file's end (its scan-line table) is written when it goes.
            Imf::OutputFile file(stream, header);
            Imf::FrameBuffer frame;
            addSlices(frame, const_cast<float*>(image.pixels.data()), 0, 0, image.width, 1.0);
            file.setFrameBuffer(frame);
            file.writePixels(image.height);
        }
    } catch (const Iex::BaseExc& e) {
        throw std::runtime_error("cannot write " + path + ": " + e.what());
    }
    // The staged file's own failures name the file and the system's reason already.
    if (!stream.error().empty()) throw std::runtime_error(stream.error());
    staged.commit();
}

RgbaImage readExr(const std::string& path) {
    try {
        Imf::InputFile file(path.c_str());
        const Imath::Box2i window = file.header().dataWindow();
        const int width = window.max.x - window.min.x + 1;
        const int height = window.max.y - window.min.y + 1;
        RgbaImage image(width, height);
        Imf::FrameBuffer frame;
        addSlices(frame, image.pixels.data(), window.min.x, window.min.y, width, 1.0);
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);
        return image;
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot read " + path + ": " + e.what());
    }
}

}  // namespace fmrhost
