// The frame cache's frame files: one field file per frame, every grid of the frame
// a chunk in entry order. A frame is written under a temporary name next to its
// final one and renamed onto it only when complete, so a frame file is either a
// whole frame or absent, also after a crash.

#include "sim/BufferedFieldStream.h"

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "sim/FieldFile.h"
#include "sim/GridType.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace fmr {

namespace {

// What a frame file is called while it is being written.
constexpr const char* kPartSuffix = ".part";
constexpr const char* kFrameSuffix = ".bcf";
constexpr std::size_t kFrameDigits = 10;

// Frames a file can hold at most: one grid of each type.
constexpr std::uint32_t kMaxGridsPerFrame = GridType::Last - GridType::First + 1;

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

void BufferedFieldStream<float>::frameFileName(ByteBuffer& path, int frame) const {
    char number[16];
    std::snprintf(number, sizeof number, "%010i", frame);
    std::string text = path.string();
    text += '/';
    text += namePrefix.string();
    text += number;
    text += kFrameSuffix;
    path = ByteBuffer::fromText(text);
}

bool BufferedFieldStream<float>::parseFrameFileName(const char* name, int& frame) const {
    const std::string text = name ? name : "";
    const std::string prefix = namePrefix.string();
    const std::size_t suffix = std::strlen(kFrameSuffix);
    if (text.size() != prefix.size() + kFrameDigits + suffix) return false;
    if (text.compare(0, prefix.size(), prefix) != 0 || !endsWith(text, kFrameSuffix)) return false;
    long long value = 0;
    for (std::size_t i = prefix.size(); i < prefix.size() + kFrameDigits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value > 0x7FFFFFFF) return false;
    frame = static_cast<int>(value);
    return true;
}

std::vector<int> BufferedFieldStream<float>::frameFilesIn(const char* directory) const {
    std::vector<int> frames;
    if (!directory) return frames;
    DIR* dir = ::opendir(directory);
    if (!dir) return frames;
    while (const dirent* entry = ::readdir(dir)) {
        int frame;
        if (parseFrameFileName(entry->d_name, frame)) frames.push_back(frame);
    }
    ::closedir(dir);
    std::sort(frames.begin(), frames.end());
    return frames;
}

void BufferedFieldStream<float>::removeStalePartFiles(const char* directory) const {
    DIR* dir = ::opendir(directory);
    if (!dir) return;
    std::vector<std::string> stale;
    const std::string prefix = namePrefix.string();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && endsWith(name, kPartSuffix))
            stale.push_back(std::string(directory) + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : stale) {
        logLine(logInfo, "Removing the unfinished frame file ", path);
        ::unlink(path.c_str());
    }
}

bool BufferedFieldStream<float>::writeFrameFile(const char* path, const FieldFrame& frame) {
    const std::string part = std::string(path) + kPartSuffix;
    FieldFile& file = writeFile_;
    auto fail = [&](int error, const std::string& why) {
        file.close();
        ::unlink(part.c_str());  // never leave a partial frame behind
        lastWriteFailure_ = error != 0 ? std::strerror(error) : why;
        logLine(logError, "Failed to write file ", path, ": ", lastWriteFailure_);
        return false;
    };
    if (!file.openForWriting(part.c_str(), true)) return fail(errno, "cannot create the file");
    try {
        for (std::uint32_t i = 0; i < frame.gridCount; ++i) {
            const FieldFrameEntry& e = frame.entry(i);
            file.writeFloatGrid(e.typeId, codec, frame.timeNumerator, frame.timeDenominator,
                                frame.frameDurationNumerator, frame.frameDurationDenominator,
                                e.reserved, e.grid);
        }
        file.close();
    } catch (const Exception& e) {
        return fail(errno, e.message);
    } catch (...) {
        file.close();
        ::unlink(part.c_str());
        throw;
    }
    if (::rename(part.c_str(), path) != 0) return fail(errno, "cannot rename the finished file");
    return true;
}

BufferedFieldStream<float>::ReadResult BufferedFieldStream<float>::readFrameFile(
    const char* path, FieldFrame& into) {
    into.clear();
    into.timeNumerator = 0.0;
    into.timeDenominator = 1.0;
    into.frameDurationNumerator = 1.0;
    into.frameDurationDenominator = 1.0;
    FieldFile& file = readFile_;
    if (!file.openForReading(path)) {
        file.close();
        return ReadResult::Missing;
    }
    // The frame as a whole may take no more than the window's memory (no limit set:
    // the file format's own bound per grid).
    const std::uint64_t limit = memoryLimit.load();
    std::uint64_t budget = limit > 0 ? limit : UINT64_MAX;
    try {
        FieldChunkHeader header;
        while (file.readChunk(header)) {
            if (into.gridCount >= kMaxGridsPerFrame)
                throw Exception("More grids than a frame can hold.", "");
            if (into.find(header.gridType))
                throw Exception("A grid type appears twice in the frame.", "");
            FieldFrameEntry& e = into.nextEntry();
            e.typeId = 0;
            file.readFloatGrid(header, e.reserved, e.grid, budget);
            budget -= std::uint64_t(e.grid.size()) * 4;
            e.typeId = header.gridType;
            into.timeNumerator = header.timeNumerator;
            into.timeDenominator = header.timeDenominator;
            into.frameDurationNumerator = header.frameDurationNumerator;
            into.frameDurationDenominator = header.frameDurationDenominator;
            ++into.gridCount;
        }
    } catch (const Exception& e) {
        file.close();
        into.clear();
        logLine(logError, "Failed to read ", path, ": ", e.message);
        return ReadResult::Failed;
    } catch (const std::bad_alloc&) {
        file.close();
        into.clear();
        logLine(logError, "Failed to read ", path, ": out of memory");
        return ReadResult::Failed;
    }
    file.close();
    return ReadResult::Ok;
}

}  // namespace fmr
