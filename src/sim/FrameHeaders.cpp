/*
 * Judges a frame file by its chunk headers alone: each grid header must pass FrameChunks, whose
 * facts come back on success, while the first failure comes back as the reason text.
 */
#include "sim/FrameHeaders.h"

#include <sys/stat.h>

#include <cerrno>

#include "runtime/Exception.h"
#include "runtime/File.h"
#include "sim/FieldFile.h"

namespace fmr {

std::string readFrameHeaders(const char* path, const FrameShape& shape, FrameFacts& facts,
                             std::int64_t* modificationTime, bool* missing) {
    if (missing) *missing = false;
    FileImpl* file = FileImpl::create();
    FieldFile fieldFile(file);  // owns the file
    if (!fieldFile.openForReading(path)) {
        struct stat info {};
        // Missing only when lstat finds no entry at all; a dangling link, a folder or an
        // unreadable file counts as unusable instead.
        if (missing) *missing = ::lstat(path, &info) != 0 && errno == ENOENT;
        return "Not a regular file that opens as a frame file.";
    }
    if (modificationTime) *modificationTime = file->modificationTime();
    FrameChunks chunks(shape);
    try {
        FieldChunkHeader header;
        while (fieldFile.readChunk(header)) {
            std::uint32_t dims[3];
            // Checks the type, the payload's size for its codec and the trailer.
            fieldFile.readFloatGridHeader(header, nullptr, dims, true);
            if (const char* why = chunks.add(header, dims[0], dims[1], dims[2])) return why;
        }
    } catch (const Exception& e) {
        return e.message;
    }
    // `facts` is written only here, so every failure above leaves it as the caller passed it.
    facts = chunks.facts();
    return "";
}

}  // namespace fmr
