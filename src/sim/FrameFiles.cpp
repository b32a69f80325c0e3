#include "sim/FrameFiles.h"

#include "runtime/Exception.h"
#include "runtime/GridType.h"
#include "runtime/Log.h"
#include "sim/FieldFile.h"
#include "sim/FrameCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace fmr {

namespace {

// What a frame file is called while it is being written.
constexpr const char* kPartSuffix = ".part";
// After the hidden name prefix: a write probe's name (see probeWritable).
constexpr const char* kProbeInfix = "probe_";
constexpr const char* kFrameSuffix = ".bcf";
constexpr std::size_t kFrameDigits = 10;
// Names of its own a file this process makes may take, when the first is taken.
constexpr int kOwnNames = 16;

// Frames a file can hold at most: one grid of each type.
constexpr std::uint32_t kMaxGridsPerFrame = GridType::Last - GridType::First + 1;

// The fields the renderer draws: a frame whose values there are not all finite (a
// damaged payload, a diverged solver) would be drawn without fire, so it is refused.
bool drawnField(std::uint32_t type) {
    return (type >= GridType::Density && type <= GridType::VelocityV) ||
           (type >= GridType::TextureU && type <= GridType::ColorA);
}

bool allFinite(const FloatGrid& grid) {
    // By the exponent bits, in one branch-free pass the compiler can vectorise.
    const float* values = grid.data;
    const std::size_t n = grid.size();
    std::uint32_t nonFinite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, 4);
        nonFinite |= std::uint32_t((bits & 0x7F800000u) == 0x7F800000u);
    }
    return nonFinite == 0;
}

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Makes a new file through `make` (0 or an errno) under a name of this process's own:
// `stem` + this process's id + `suffix`, then with "-1", "-2", ... before the suffix
// while the name is taken. `name` receives the last name tried; the last result.
template <typename Make>
int makeUnderOwnName(const std::string& stem, const char* suffix, std::string& name, Make make) {
    const std::string own = stem + std::to_string(static_cast<long>(::getpid()));
    int failure = EEXIST;
    for (int n = 0; failure == EEXIST && n <= kOwnNames; ++n) {
        name = own + (n == 0 ? std::string() : "-" + std::to_string(n)) + suffix;
        failure = make(name);
    }
    return failure;
}

// One move of every frame file of a directory into another. Within a file system
// each frame is renamed, and on a failure the frames renamed so far go back. Across
// file systems (rename cannot, EXDEV) each frame is copied whole under a name of this
// process's own beside its final name (an unfinished name, so that a move cut short
// leaves nothing a reader takes for a frame, and the next opener removes it); once
// every copy is made they are renamed onto their final names, and only then do the
// frames they were copied from go. On a failure the copies made go, and every frame
// stays in the directory it was to leave.
class FrameMove {
public:
    FrameMove(const FrameFiles& files, const char* from, const char* to, std::vector<int> frames)
        : files_(files),
          disk_(*files.fileSystem),
          from_(from),
          to_(to),
          frames_(std::move(frames)) {}

    const std::vector<int>& frames() const { return frames_; }
    bool copying() const { return copying_; }

    // Renames or copies every frame, telling `progress` before each; 0 or the errno
    // of the one that failed.
    int takeEach(ProgressReceiver* progress) {
        const int total = static_cast<int>(frames_.size());
        for (; done_ < total; ++done_) {
            if (progress) progress->progress(done_, total);
            if (const int failure = take(done_)) {
                failedAt_ = done_;
                return failure;
            }
        }
        return 0;
    }
    // Every copy onto its frame's final name; 0 or the errno of the one that failed.
    int placeCopies() {
        for (; placed_ < copies_.size(); ++placed_) {
            const int failure =
                disk_.rename(copies_[placed_].c_str(), pathIn(to_, int(placed_)).c_str());
            if (failure != 0) {
                failedAt_ = int(placed_);
                return failure;
            }
        }
        return 0;
    }
    // Every copy is in place: the frames copied go from the directory they left. One
    // that cannot go stays, as whole as its copy.
    void removeSources() const {
        for (int i = 0; i < int(frames_.size()); ++i) {
            const std::string source = pathIn(from_, i);
            if (const int error = disk_.unlink(source.c_str()))
                logLine(logError, "Failed to remove ", source, " after copying it to ", to_, ": ",
                        systemReason(error));
        }
    }
    // After a failure: the frames renamed go back, or the copies made go.
    void undo() const {
        if (!copying_) {
            for (int i = done_ - 1; i >= 0; --i) {
                const std::string moved = pathIn(to_, i);
                if (disk_.rename(moved.c_str(), pathIn(from_, i).c_str()) != 0)
                    logLine(logError, "Failed to move back ", moved);
            }
            return;
        }
        for (std::size_t i = 0; i < copies_.size(); ++i) {
            const std::string copy = i < placed_ ? pathIn(to_, int(i)) : copies_[i];
            if (const int error = disk_.unlink(copy.c_str()))
                logLine(logError, "Failed to remove the copy ", copy, ": ", systemReason(error));
        }
    }
    // What failed, with the system's reason; for copies, also where the frames are.
    std::string reason(int failure) const {
        const std::string failed = pathIn(from_, failedAt_);
        if (!copying_) return "Cannot move " + failed + ": " + systemReason(failure);
        return "Cannot copy " + failed + " to " + to_ + ": " + systemReason(failure) +
               "; every frame is still in " + from_;
    }

private:
    int take(int i) {
        const std::string source = pathIn(from_, i), dest = pathIn(to_, i);
        if (!copying_) {
            const int failure = disk_.rename(source.c_str(), dest.c_str());
            // Another file system: rename moves nothing there, so from the first frame
            // on every frame is copied.
            if (failure != EXDEV || i != 0) return failure;
            copying_ = true;
            logLine(logInfo, "Copying the frames of ", from_, " to ", to_,
                    " (another file system)");
        }
        std::string copy;
        const int failure = makeUnderOwnName(
            dest + ".", kPartSuffix, copy,
            [&](const std::string& name) { return disk_.copyFile(source.c_str(), name.c_str()); });
        if (failure == 0) copies_.push_back(copy);
        return failure;
    }
    std::string pathIn(const std::string& directory, int i) const {
        ByteBuffer path = ByteBuffer::fromText(directory);
        files_.fileName(path, frames_[i]);
        return path.string();
    }

    const FrameFiles& files_;
    FileSystem& disk_;
    const std::string from_, to_;
    const std::vector<int> frames_;
    bool copying_ = false;
    int done_ = 0;                     // frames renamed or copied
    int failedAt_ = 0;                 // the frame whose rename or copy failed
    std::vector<std::string> copies_;  // the copies' own names, frame by frame
    std::size_t placed_ = 0;           // copies renamed onto their final names
};

}  // namespace

void FrameFiles::fileName(ByteBuffer& path, int frame) const {
    char number[16];
    std::snprintf(number, sizeof number, "%010i", frame);
    std::string text = path.string();
    text += '/';
    text += namePrefix.string();
    text += number;
    text += kFrameSuffix;
    path = ByteBuffer::fromText(text);
}

bool FrameFiles::parseFileName(const char* name, int& frame) const {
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

std::vector<int> FrameFiles::framesIn(const char* directory) const {
    std::vector<int> frames;
    if (!directory) return frames;
    std::vector<std::string> names;
    fileSystem->list(directory, names);
    for (const std::string& name : names) {
        int frame;
        if (parseFileName(name.c_str(), frame)) frames.push_back(frame);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

void FrameFiles::removeUnfinished(const char* directory) const {
    std::vector<std::string> names;
    if (fileSystem->list(directory, names) != 0) return;
    std::vector<std::string> stale;
    const std::string prefix = namePrefix.string();
    const std::string probe = "." + prefix + kProbeInfix;
    for (const std::string& name : names) {
        const bool unfinished =
            name.compare(0, prefix.size(), prefix) == 0 && endsWith(name, kPartSuffix);
        // A write probe of a process killed between making and removing it.
        const bool probed = name.compare(0, probe.size(), probe) == 0;
        if (!unfinished && !probed) continue;
        // Another user's unfinished file (a colleague's run in a shared folder) is
        // theirs to remove.
        const std::string path = std::string(directory) + "/" + name;
        FileSystem::FileId id;
        if (fileSystem->identifyEntry(path.c_str(), &id) == 0 && id.owner == fileSystem->user())
            stale.push_back(path);
    }
    for (const std::string& path : stale) {
        logLine(logInfo, "Removing the unfinished file ", path);
        fileSystem->unlink(path.c_str());
    }
    changed();
}

int FrameFiles::unlinkFrames(const char* directory, int from, std::string* failed) const {
    int first = 0;
    for (int frame : framesIn(directory)) {
        if (frame < from) continue;
        ByteBuffer path = ByteBuffer::fromText(directory);
        fileName(path, frame);
        const int error = fileSystem->unlink(path.text());
        if (error == 0 || error == ENOENT) continue;
        logLine(logError, "Failed to delete ", path.text(), ": ", systemReason(error));
        if (first != 0) continue;
        first = error;
        if (failed) *failed = path.text() + std::strlen(directory) + 1;
    }
    changed();
    return first;
}

bool FrameFiles::probeWritable(const char* directory, std::string& why, int* error) const {
    // Made new, never through a name that exists: whatever someone put under this
    // process's name stays, and the next name is tried. It holds a block's worth of
    // bytes, the least room any frame takes, so that a file system full of data is
    // found as one without a free inode is; bytes that do not compress to nothing,
    // for a file system that compresses what it stores.
    static const std::string block = [] {
        std::string bytes(kProbeBytes, '\0');
        std::uint32_t state = 0x9E3779B9u;
        for (char& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = char(state >> 24);
        }
        return bytes;
    }();
    std::string probe;
    int failure = makeUnderOwnName(std::string(directory) + "/." + namePrefix.string() + kProbeInfix,
                                   "", probe, [&](const std::string& name) {
                                       return fileSystem->createFileHolding(name.c_str(), block);
                                   });
    if (failure == 0) failure = fileSystem->unlink(probe.c_str());
    if (error) *error = failure;
    if (failure != 0) why = systemReason(failure);
    return failure == 0;
}

bool FrameFiles::moveAll(const char* from, const char* to, std::string& why,
                         ProgressReceiver* progress, std::vector<int>* movedFrames,
                         int* error) const {
    FrameMove move(*this, from, to, framesIn(from));
    if (movedFrames) *movedFrames = move.frames();
    int failure = move.takeEach(progress);
    if (failure == 0 && move.copying()) failure = move.placeCopies();
    if (failure == 0 && move.copying()) move.removeSources();
    if (failure != 0) move.undo();
    changed();
    if (error) *error = failure;
    if (failure != 0) why = move.reason(failure);
    return failure == 0;
}

int FrameFiles::createUnfinished(const std::string& path, std::string& part) {
    auto create = [&](const std::string& name) {
        return writeFile_.openForCreating(name.c_str()) ? 0 : errno;
    };
    part = path + kPartSuffix;
    const int failure = create(part);
    if (failure != EEXIST) return failure;
    // What this user left under the name (a killed run's unfinished file) goes by its
    // name (unlink never follows a link) and the file is made anew; what another
    // user put there stays, and the frame takes a name of this process's own.
    struct stat info {};
    if (::lstat(part.c_str(), &info) == 0 && info.st_uid != ::geteuid())
        return makeUnderOwnName(path + ".", kPartSuffix, part, create);
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return errno;  // EISDIR: a folder
    logLine(logInfo, "Removed the leftover ", part, " of an earlier write");
    return create(part);
}

bool FrameFiles::write(const char* path, const FieldFrame& frame, std::uint32_t codec,
                       std::string& why,
                       const std::function<void(const std::string& unfinished)>& beforePlacing) {
    std::string part;
    FieldFile& file = writeFile_;
    auto refuse = [&](int error, const std::string& what) {
        why = error != 0 ? std::strerror(error) : what;
        logLine(logError, "Failed to write file ", path, ": ", why);
        return false;
    };
    auto fail = [&](int error, const std::string& what) {
        file.close();
        ::unlink(part.c_str());  // never leave a partial frame behind
        return refuse(error, what);
    };
    // Nothing is removed when no file was made: the name is not ours.
    if (const int error = createUnfinished(path, part))
        return refuse(error, "cannot create the file");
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
    if (beforePlacing) beforePlacing(part);
    if (::rename(part.c_str(), path) != 0) return fail(errno, "cannot rename the finished file");
    changed();
    return true;
}

FrameFiles::ReadResult FrameFiles::read(const char* path, FieldFrame& into,
                                        const FrameShape& shape) {
    into.clear();
    into.timeNumerator = 0.0;
    into.timeDenominator = 1.0;
    into.frameDurationNumerator = 1.0;
    into.frameDurationDenominator = 1.0;
    FieldFile& file = readFile_;
    if (!file.openForReading(path)) {
        const bool opened = file.isOpen();
        file.close();
        // No file: nothing was stored under this number. Anything else under the name
        // (not a field file, not a regular file, not readable) is a frame that cannot
        // be read.
        struct stat info {};
        if (!opened && ::lstat(path, &info) != 0 && errno == ENOENT) return ReadResult::Missing;
        logLine(logError, "Failed to read ", path, ": ",
                opened ? "not a frame file" : "not a regular file that can be read");
        return ReadResult::Failed;
    }
    try {
        FieldChunkHeader header;
        FrameChunks chunks(shape);
        while (file.readChunk(header)) {
            if (into.gridCount >= kMaxGridsPerFrame)
                throw Exception("More grids than a frame can hold.", "");
            FieldFrameEntry& e = into.nextEntry();
            e.typeId = 0;
            std::uint32_t dims[3];
            file.readFloatGridHeader(header, e.reserved, dims, false);
            // Refused before any memory is taken for it.
            if (const char* why = chunks.add(header, dims[0], dims[1], dims[2]))
                throw Exception(why, "");
            file.readFloatGridPayload(header, e.grid);
            if (drawnField(header.gridType) && !allFinite(e.grid))
                throw Exception("A field holds values that are not finite.", "");
            e.typeId = header.gridType;
            into.timeNumerator = header.timeNumerator;
            into.timeDenominator = header.timeDenominator;
            into.frameDurationNumerator = header.frameDurationNumerator;
            into.frameDurationDenominator = header.frameDurationDenominator;
            ++into.gridCount;
        }
        if (into.gridCount == 0) throw Exception("The frame holds no grids.", "");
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
