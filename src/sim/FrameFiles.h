#pragma once

// The frame cache's files: one field file per frame in the cache directory, named
// <prefix><10-digit frame number>.bcf, every grid of the frame a chunk in entry order.
// A frame is written under a temporary name beside its final one (".part") and
// renamed onto it only when complete, so a frame file is a whole frame or absent,
// also after a crash; unfinished files of this user are removed when a directory is
// opened (a frame copied from another file system, too, goes in under an unfinished
// name). The unfinished file is always made new, never written through what stands
// under its name: a leftover of this user there is removed by name first (a link
// goes, its target stays; a folder fails the frame, with the reason), while anything
// of another user's stays and the frame is written under a name of this process's
// own beside it.
//
// No locks: the frame cache serialises writes among themselves and reads among
// themselves (each direction has a field file of its own, whose encode scratch is
// reused from frame to frame). Walks over a directory list it, so frames after a gap
// in the numbers are never missed. Failures come back as false with a reason text;
// nothing throws except std::bad_alloc.

#include "runtime/ByteBuffer.h"
#include "runtime/FileSystem.h"
#include "runtime/ProgressReceiver.h"
#include "sim/FieldFile.h"
#include "sim/FieldFrame.h"
#include "sim/FrameShape.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fmr {

class FrameFiles {
public:
    // Appends "/" + namePrefix + "%010i" of frame + ".bcf" to the text in `path`.
    void fileName(ByteBuffer& path, int frame) const;
    // Whether `name` (no directory) is a frame file's name, and its frame number.
    bool parseFileName(const char* name, int& frame) const;
    // The frame numbers of every frame file in `directory`, ascending.
    std::vector<int> framesIn(const char* directory) const;
    // Deletes every frame file in `directory` numbered `from` or later (never through a
    // link). The errno of the first that cannot go (logged, as each is), with its name
    // in `failed` when asked; 0 when all went.
    int unlinkFrames(const char* directory, int from, std::string* failed = nullptr) const;
    // Deletes the unfinished files a killed writer of this user left in `directory`:
    // frame files not yet under their names, and write probes (".<prefix>probe_…").
    void removeUnfinished(const char* directory) const;
    // Makes (new, under a name of this process's own) and removes a file holding
    // kProbeBytes in `directory`; false (with the reason, and its errno in *error when
    // given) when it cannot, as every frame written there would fail: no free inode,
    // no room for the bytes (ENOSPC, EDQUOT), no permission, a read-only file system.
    static constexpr std::size_t kProbeBytes = 4096;
    bool probeWritable(const char* directory, std::string& why, int* error = nullptr) const;
    // Renames every frame file of `from` into `to`; `moved` receives their frame
    // numbers, ascending. All or nothing: on failure the files moved so far go back
    // and `why` names the file and the reason (its errno in *error when given).
    // Across file systems, where rename cannot, each frame is copied whole (made new
    // under a name of this process's own beside its final one, renamed onto it once
    // every copy is made) and the frames of `from` go only once every copy is in
    // place; on failure the copies go, and `why` also says that every frame is still
    // in `from`. A frame of `from` that cannot be removed after its copy is in place
    // stays there, logged.
    bool moveAll(const char* from, const char* to, std::string& why, ProgressReceiver* progress,
                 std::vector<int>* moved, int* error = nullptr) const;

    // Writes the frame to `path` (temporary name, then rename); false with the
    // reason, leaving no file, on failure. `beforePlacing`, when given, is told the
    // unfinished file's path once the frame is whole in it, before it takes its name
    // (a mark can be given it as a second name, so that the frame is never stored
    // without one).
    bool write(const char* path, const FieldFrame& frame, std::uint32_t codec, std::string& why,
               const std::function<void(const std::string& unfinished)>& beforePlacing = {});
    // Fills `into` (cleared first) from the file. Missing: no file of that name.
    // Failed, keeping nothing of it: anything else that is not a frame of the
    // simulation of `shape` (not a regular file, not a field file, damaged, no grids,
    // chunks that break FrameChunks' rules, a grid refused before its memory is taken)
    // or a field the renderer draws holding values that are not finite. Whether it is
    // the frame asked for, of the run asking, is frameMismatch's to say (FrameCheck).
    enum class ReadResult { Ok, Missing, Failed };
    ReadResult read(const char* path, FieldFrame& into, const FrameShape& shape);

    ByteBuffer namePrefix = ByteBuffer::fromText("fmr_sim_cache_");
    // Where the walks over a directory (list, delete, move, probe) go; frames
    // themselves are written and read on the real disk.
    FileSystem* fileSystem = &FileSystem::posix();

    // Counts the changes made to frame files (written, deleted, moved), each counted
    // once it is complete: a reader that saw the same count before and after looking
    // at the files saw no change of ours in between. Any thread.
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

private:
    // Opens writeFile_ on a new unfinished file for the frame file `path`; `part`
    // receives its name. 0, or the errno of the failure.
    int createUnfinished(const std::string& path, std::string& part);
    void changed() const { changes_.fetch_add(1, std::memory_order_release); }

    mutable std::atomic<std::uint64_t> changes_{0};
    FieldFile writeFile_;
    FieldFile readFile_;
};

}  // namespace fmr
