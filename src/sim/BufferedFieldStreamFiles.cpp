// The frame cache's frame files: one field file per frame, every grid of the frame
// a chunk in entry order.

#include "sim/BufferedFieldStream.h"

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "sim/FieldFile.h"

#include <unistd.h>

#include <new>

namespace fmr {

bool BufferedFieldStream<float>::writeFrameFile(const char* path, const FieldFrame& frame) {
    FieldFile& file = writeFile_;
    if (!file.openForWriting(path, true)) {
        logLine(logError, "Failed to open file ", path);
        ::unlink(path);  // a file created before its header failed
        return false;
    }
    try {
        for (std::uint32_t i = 0; i < frame.gridCount; ++i) {
            const FieldFrameEntry& e = frame.entry(i);
            file.writeFloatGrid(e.typeId, codec, frame.timeNumerator, frame.timeDenominator,
                                frame.frameDurationNumerator, frame.frameDurationDenominator,
                                e.reserved, e.grid);
        }
        file.close();
    } catch (const Exception& e) {
        file.close();
        ::unlink(path);  // never leave a partial frame behind
        logLine(logError, "Failed to write file ", path, ": ", e.message);
        return false;
    } catch (...) {
        file.close();
        ::unlink(path);
        throw;
    }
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
    try {
        FieldChunkHeader header;
        while (file.readChunk(header)) {
            FieldFrameEntry& e = into.nextEntry();
            e.typeId = 0;
            file.readFloatGrid(header, e.reserved, e.grid);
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
