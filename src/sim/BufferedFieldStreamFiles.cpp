// The frame cache's default disk: its frame files (FrameFiles).

#include "sim/BufferedFieldStream.h"

namespace fmr {

// Writes through files_ with the codec; writeRecord clears lastWriteFailure_ first and uses its
// text as the reason when this returns false.
bool BufferedFieldStream<float>::writeFrameFile(const char* path, const FieldFrame& frame) {
    return files_.write(path, frame, codec, lastWriteFailure_,
                        [this](const std::string& unfinished) { lendOwedMark(unfinished); });
}

// Called by readFrameLocked with the window lock let go, into readScratch_, so a failed read never
// reaches the window.
BufferedFieldStream<float>::ReadResult BufferedFieldStream<float>::readFrameFile(const char* path,
                                                                                 FieldFrame& into) {
    return files_.read(path, into, frameShape());
}

}  // namespace fmr
