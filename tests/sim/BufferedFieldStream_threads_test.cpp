// The frame cache's window and I/O worker under concurrency, on a disk kept in
// memory whose writes can be held back or made to fail. No OpenMP: these also run
// under ThreadSanitizer.

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "sim/BufferedFieldStream.h"
#include "support/TempHome.h"
#include "support/WaitUntil.h"

namespace {

using Stream = fmr::BufferedFieldStream<float>;

// Log lines of these tests go to a folder of their own, removed at exit.
const fmrtest::TempHome testHome("/tmp/fmr_bfs_home_XXXXXX");

using fmrtest::waitUntil;

// Gives a thread that should block the time to run into its wait (or, if the code
// is wrong, past it).
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::string makeTempDir() {
    char dir[] = "/tmp/fmr_bfs_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

struct StoredGrid {
    std::uint32_t typeId, nx, ny, nz;
    std::vector<float> values;
};

// A frame file: the grids and the frame's time (clock and frame duration).
struct StoredFrame {
    std::vector<StoredGrid> grids;
    double time[4];
};

// A stream whose frame files live in memory. Writes wait while the gate is shut;
// frames named in failWrites / failReads fail (a failed read has filled part of
// the record first, as a real one would).
class MemoryStream : public Stream {
public:
    explicit MemoryStream(std::uint64_t limit = 0) {
        memoryLimit = limit;
        directory = makeTempDir();
        EXPECT_TRUE(openCacheDirectory(directory.c_str(), false));
    }
    ~MemoryStream() override {
        openGate();
        stopWorker();  // no worker may call into this object once it is gone
    }

    void shutGate() {
        std::lock_guard<std::mutex> g(m);
        gateOpen = false;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> g(m);
            gateOpen = true;
        }
        cv.notify_all();
    }
    int writesStarted() {
        std::lock_guard<std::mutex> g(m);
        return started;
    }
    bool onDisk(int frame) {
        std::lock_guard<std::mutex> g(m);
        return files.count(name(frame)) != 0;
    }
    int timesWritten(int frame) {
        std::lock_guard<std::mutex> g(m);
        return writes.count(frame) ? writes[frame] : 0;
    }
    // The next `times` writes of the frame fail.
    void failWrite(int frame, int times = 1 << 30) {
        std::lock_guard<std::mutex> g(m);
        failWrites[frame] = times;
    }
    // Every write fails (a full disk) until refused is set false again.
    void refuseWrites(bool refused) {
        std::lock_guard<std::mutex> g(m);
        refuseAll = refused;
    }
    int readsAsked() {
        std::lock_guard<std::mutex> g(m);
        return reads;
    }
    // Whether the file of `frame` was ever asked for.
    bool readAskedFor(int frame) {
        const std::string path = name(frame);
        std::lock_guard<std::mutex> g(m);
        return readPaths.count(path) != 0;
    }
    void failRead(int frame) {
        std::lock_guard<std::mutex> g(m);
        failReads.insert(frame);
    }
    float firstValue(int frame) {
        std::lock_guard<std::mutex> g(m);
        return files.at(name(frame)).grids.at(0).values.at(0);
    }

    std::string directory;

protected:
    int reads = 0;

    bool writeFrameFile(const char* path, const fmr::FieldFrame& frame) override {
        std::unique_lock<std::mutex> g(m);
        ++started;
        cv.wait(g, [&] { return gateOpen; });
        ++writes[frame.frame];
        if (refuseAll) return false;
        if (failWrites[frame.frame] > 0) {
            --failWrites[frame.frame];
            return false;
        }
        StoredFrame stored{{},
                           {frame.timeNumerator, frame.timeDenominator,
                            frame.frameDurationNumerator, frame.frameDurationDenominator}};
        for (std::uint32_t i = 0; i < frame.gridCount; ++i) {
            const auto& e = frame.entry(i);
            stored.grids.push_back({e.typeId, e.grid.nx, e.grid.ny, e.grid.nz,
                                    std::vector<float>(e.grid.data, e.grid.data + e.grid.size())});
        }
        files[path] = stored;
        return true;
    }

    ReadResult readFrameFile(const char* path, fmr::FieldFrame& into) override {
        std::lock_guard<std::mutex> g(m);
        ++reads;
        readPaths.insert(path);
        into.clear();
        auto it = files.find(path);
        if (it == files.end()) return ReadResult::Missing;
        into.timeNumerator = it->second.time[0];
        into.timeDenominator = it->second.time[1];
        into.frameDurationNumerator = it->second.time[2];
        into.frameDurationDenominator = it->second.time[3];
        for (const auto& sg : it->second.grids) {
            fmr::FloatGrid grid(sg.nx, sg.ny, sg.nz);
            std::copy(sg.values.begin(), sg.values.end(), grid.data);
            into.addGrid(grid, sg.typeId);
            for (int f : failReads)
                if (name(f) == path) return ReadResult::Failed;
        }
        return ReadResult::Ok;
    }

private:
    std::string name(int frame) {
        fmr::ByteBuffer path = fmr::ByteBuffer::fromText(directory);
        frameFileName(path, frame);
        return path.string();
    }

    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = true;
    int started = 0;
    std::map<std::string, StoredFrame> files;
    std::map<int, int> writes;
    std::map<int, int> failWrites;
    std::set<int> failReads;
    std::set<std::string> readPaths;
    bool refuseAll = false;
};

// Stores frame `frame` (at one frame a second) whose grid of n x n floats holds the
// value `frame`.
void store(Stream& s, int frame, std::uint32_t n = 4) {
    fmr::FieldFrame* r = s.beginWrite(frame);
    ASSERT_NE(r, nullptr);
    fmr::FloatGrid g(n, n);
    g.fill(static_cast<float>(frame));
    r->addGrid(g, fmr::GridType::Density);
    r->timeNumerator = frame;
    r->timeDenominator = 1;
    r->frameDurationNumerator = 1;
    r->frameDurationDenominator = 1;
    s.endWrite(r);
}

bool allSaved(Stream& s) { return s.windowState().unsavedFrames == 0; }

// Whether the thread `tid` of this process has begun to exit (PF_EXITING in the
// flags of its stat line), or is gone.
bool exiting(const char* tid) {
    const std::string path = std::string("/proc/self/task/") + tid + "/stat";
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return true;
    // The fields after the command, which is in parentheses and may hold anything:
    // state, ppid, pgrp, session, tty_nr, tpgid, flags.
    const std::string::size_type close = line.rfind(')');
    if (close == std::string::npos) return true;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned long flags = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags)) return true;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    return (flags & kExiting) != 0;
}

// Threads of this process that have not begun to exit. The kernel lists a thread
// for a moment after pthread_join has returned for it (join wakes when the thread
// lets go of its memory, before the kernel has taken it off the list), and on a
// busy machine that moment can be long: such a thread is exiting and not counted.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && !exiting(e->d_name)) ++n;
        closedir(d);
    }
    return n;
}

TEST(FrameCacheWindow, NewStreamHasTwoFreeSlotsAndStoresShiftTheWindow) {
    MemoryStream s;
    auto st = s.windowState();
    EXPECT_EQ(st.slotCount, 2);
    EXPECT_EQ(st.windowStart, 0);
    EXPECT_EQ(st.framesHeld, 0);

    for (int f = 0; f < 3; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    st = s.windowState();
    EXPECT_EQ(st.windowStart, 1);
    EXPECT_EQ(st.frames, (std::vector<int>{1, 2}));
    for (int f = 0; f < 3; ++f) EXPECT_EQ(s.timesWritten(f), 1) << f;

    // A frame below the window lands at position 0.
    store(s, 0);
    st = s.windowState();
    EXPECT_EQ(st.windowStart, 0);
    EXPECT_EQ(st.frames, (std::vector<int>{0, 1}));
}

TEST(FrameCacheWindow, BackpressureHoldsTheProducerAtTwoUnsavedFrames) {
    MemoryStream s;
    s.shutGate();
    std::atomic<int> stored{0};
    std::atomic<int> maxUnsaved{0};
    std::thread producer([&] {
        for (int f = 0; f < 6; ++f) {
            store(s, f);
            ++stored;
            const int u = s.windowState().unsavedFrames;
            if (u > maxUnsaved) maxUnsaved = u;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return stored == 2 && s.writesStarted() >= 1; }));
    settle();
    EXPECT_EQ(stored, 2);  // every slot unsaved: frame 2 waits for the disk
    s.openGate();
    producer.join();
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    EXPECT_LE(maxUnsaved, 2);
    for (int f = 0; f < 6; ++f) {
        EXPECT_TRUE(s.onDisk(f)) << f;
        EXPECT_EQ(s.timesWritten(f), 1) << f;
        EXPECT_EQ(s.firstValue(f), float(f));
    }
}

TEST(FrameCacheWindow, PinnedFrameStaysIntactWhileTheProducerMovesOn) {
    MemoryStream s;
    store(s, 0);
    store(s, 1);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));

    std::atomic<int> stored{2};
    std::thread producer;
    {
        fmr::CacheFrameGuard pin(s, 1);
        ASSERT_TRUE(pin);
        producer = std::thread([&] {
            for (int f = 2; f < 6; ++f) {
                store(s, f);
                ++stored;
            }
        });
        settle();
        // The window cannot move past a held frame: the record stays frame 1.
        EXPECT_EQ(pin.frame()->frame, 1);
        EXPECT_TRUE(pin.frame()->valid);
        ASSERT_EQ(pin.frame()->gridCount, 1u);
        EXPECT_EQ(pin.frame()->entry(0).grid[0], 1.0f);
        EXPECT_EQ(stored, 2);
    }
    producer.join();
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    EXPECT_EQ(s.windowState().frames, (std::vector<int>{4, 5}));

    // A larger window: the producer fills other positions while frame 0 is held.
    MemoryStream big(64 * 1024);
    store(big, 0);
    ASSERT_GT(big.windowState().slotCount, 8);
    fmr::CacheFrameGuard held(big, 0);
    ASSERT_TRUE(held);
    for (int f = 1; f < 6; ++f) store(big, f);
    EXPECT_EQ(held.frame()->frame, 0);
    EXPECT_EQ(held.frame()->entry(0).grid[0], 0.0f);
}

TEST(FrameCacheWindow, MissingFrameAnswersNullAlsoWhileWritesArePending) {
    MemoryStream s(1024);
    EXPECT_EQ(s.acquireFrame(7, true), nullptr);
    EXPECT_EQ(s.acquireFrame(7, false), nullptr);
    // No frame file has a negative number: nothing is read for one (a run asks for
    // the frame before its first).
    const int readsBefore = s.readsAsked();
    EXPECT_EQ(s.acquireFrame(-1, true), nullptr);
    EXPECT_EQ(s.readsAsked(), readsBefore);

    store(s, 0);
    ASSERT_GE(s.windowState().slotCount, 8);
    s.shutGate();
    for (int f = 1; f < 8; ++f) store(s, f);
    std::atomic<bool> gotNull{false};
    std::thread reader([&] { gotNull = s.acquireFrame(1000, true) == nullptr; });
    settle();
    s.openGate();
    reader.join();  // hangs if write passes starve the waiting reader
    EXPECT_TRUE(gotNull);

    // A frame being filled cannot be had without waiting.
    fmr::FieldFrame* r = s.beginWrite(8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(s.acquireFrame(8, false), nullptr);
    s.endWrite(r);
    // Once written it can. (While the worker writes it, it holds the frame's position
    // lock, and a reader that does not wait gets nothing then too.)
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    fmr::FieldFrame* got = s.acquireFrame(8, false);
    ASSERT_NE(got, nullptr);
    s.releaseFrame(got);
}

TEST(FrameCacheWindow, RereadFromDiskThenPrefetchTheFramesThatFollow) {
    MemoryStream s;
    for (int f = 0; f < 6; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    EXPECT_EQ(s.windowState().frames, (std::vector<int>{4, 5}));

    {
        fmr::CacheFrameGuard g(s, 0);  // below the window: read back, shifted left
        ASSERT_TRUE(g);
        EXPECT_EQ(g.frame()->frame, 0);
        EXPECT_EQ(g.frame()->entry(0).grid[0], 0.0f);
        EXPECT_TRUE(g.frame()->saved);
    }
    // The worker fills the empty position behind it with frame 1.
    ASSERT_TRUE(waitUntil([&] { return s.windowState().frames == std::vector<int>{0, 1}; }));
    fmr::FieldFrame* one = s.acquireFrame(1, false);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->entry(0).grid[0], 1.0f);
    s.releaseFrame(one);

    // Beyond the window: it lands at the last position.
    fmr::FieldFrame* five = s.acquireFrame(5, true);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->frame, 5);
    EXPECT_EQ(five->entry(0).grid[0], 5.0f);
    s.releaseFrame(five);
    EXPECT_EQ(s.windowState().frames.back(), 5);
}

TEST(FrameCacheWindow, ProducerAbort) {
    MemoryStream s;
    store(s, 0);
    // A fill that threw: the half-filled record is dropped, never written.
    fmr::FieldFrame* r = s.beginWrite(1);
    ASSERT_NE(r, nullptr);
    s.endWrite(r, false);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    EXPECT_EQ(s.acquireFrame(1, true), nullptr);
    EXPECT_FALSE(s.onDisk(1));
    EXPECT_EQ(s.timesWritten(1), 0);

    // A producer held by backpressure is let go when the cache is emptied, and
    // the stale frames are not written back. Frames 2 and 3 are on disk first, so
    // that storing them again moves no position of the window: a store that moves
    // it waits for every position lock, and the worker holds frame 2's at the shut
    // gate.
    store(s, 2);
    store(s, 3);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    s.shutGate();
    std::atomic<bool> done{false};
    store(s, 2);
    store(s, 3);
    std::thread producer([&] {
        store(s, 4);
        done = true;
    });
    settle();
    EXPECT_FALSE(done);
    // Once the stop is asked for, the worker may finish its write of frame 2.
    std::thread opener([&] {
        waitUntil([&] { return s.stopping(); });
        s.openGate();
    });
    s.deleteCacheFiles();
    opener.join();
    producer.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(s.needsResimulation());
    EXPECT_EQ(s.timesWritten(3), 1);  // before the gate only
}

// Frames deleted while wakes keep coming (a store, a reader): no wake starts the
// worker before the window is emptied, so the stale frames are never written back.
// The emptying waits for a reader's frame, which gives a worker started too early
// the time to write.
TEST(FrameCacheWorker, WakesWhileFramesAreDeletedStartNoWorkerThatWritesThemBack) {
    MemoryStream s(3 * 64);  // three frames of 4 x 4 floats
    for (int f = 0; f < 3; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    ASSERT_EQ(s.windowState().slotCount, 3);
    fmr::FieldFrame* read = s.acquireFrame(0, true);
    ASSERT_NE(read, nullptr);
    // Frame 1 again: the worker takes it and waits at the shut gate. Frame 2 again:
    // stale, never to be written.
    s.shutGate();
    store(s, 1);
    ASSERT_TRUE(waitUntil([&] { return s.writesStarted() == 4; }));
    store(s, 2);
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        s.deleteCacheFiles();
        deleted = true;
    });
    ASSERT_TRUE(waitUntil([&] { return s.stopping(); }));
    std::thread waker([&] {
        while (!deleted) {
            s.wakeWorker();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    settle();
    s.openGate();  // the worker ends after frame 1; the emptying waits for the reader
    settle();
    EXPECT_FALSE(deleted);
    s.releaseFrame(read);
    deleter.join();
    waker.join();
    EXPECT_EQ(s.timesWritten(2), 1);  // before the deletion only
}

TEST(FrameCacheWindow, AFailedWriteStaysUnsavedAndIsRetriedUntilTheFrameIsOnDisk) {
    // The disk refuses frame 1 three times, then takes it; nobody asks again.
    MemoryStream s(1 << 20);
    s.failWrite(1, 3);
    for (int f = 0; f < 5; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    EXPECT_EQ(s.timesWritten(1), 4);
    for (int f = 0; f < 5; ++f) {
        EXPECT_TRUE(s.onDisk(f)) << f;
        EXPECT_EQ(s.firstValue(f), float(f)) << f;
    }
    fmr::FieldFrame* one = s.acquireFrame(1, true);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->entry(0).grid[0], 1.0f);
    s.releaseFrame(one);
}

TEST(FrameCacheWindow, AWindowOfFramesThatCannotBeWrittenFailsTheStoreAndLosesNothing) {
    MemoryStream s;
    s.refuseWrites(true);
    store(s, 0);
    store(s, 1);
    // Both slots hold frames the disk refuses: the third store says why, and the
    // two frames stay in RAM, unsaved, instead of being dropped for room.
    try {
        s.beginWrite(2);
        ADD_FAILURE() << "the store went through";
    } catch (const fmr::Exception& e) {
        EXPECT_EQ(std::string(e.message).rfind(
                      "cannot write to the cache directory " + s.directory + ": ", 0),
                  0u)
            << e.message;
    }
    auto st = s.windowState();
    EXPECT_EQ(st.frames, (std::vector<int>{0, 1}));
    EXPECT_EQ(st.unsavedFrames, 2);
    // Reading a frame elsewhere must not push them out either.
    EXPECT_EQ(s.acquireFrame(9, true), nullptr);
    EXPECT_EQ(s.windowState().unsavedFrames, 2);
    fmr::FieldFrame* zero = s.acquireFrame(0, true);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->entry(0).grid[0], 0.0f);
    s.releaseFrame(zero);

    // Room again: the worker writes them by itself, and the simulation goes on.
    s.refuseWrites(false);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    for (int f = 2; f < 5; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    for (int f = 0; f < 5; ++f) EXPECT_EQ(s.firstValue(f), float(f)) << f;
}

// At the end of a run every frame still unsaved is written on the caller's thread;
// what the directory refuses is counted, with the reason, and stays in RAM.
TEST(FrameCacheWindow, WriteBackNowCountsTheFramesTheDirectoryRefusesAndSaysWhy) {
    MemoryStream s(1 << 20);
    s.refuseWrites(true);
    for (int f = 0; f < 3; ++f) store(s, f);
    std::string why;
    EXPECT_EQ(s.writeBackNow(why), 3);
    EXPECT_EQ(why.rfind("cannot write to the cache directory " + s.directory + ": ", 0), 0u) << why;
    EXPECT_EQ(s.windowState().unsavedFrames, 3);

    s.refuseWrites(false);
    EXPECT_EQ(s.writeBackNow(why), 0);
    EXPECT_TRUE(why.empty()) << why;
    for (int f = 0; f < 3; ++f) EXPECT_TRUE(s.onDisk(f)) << f;
}

// A sound frame file that unsaved frames the directory refuses keep out of the window
// (a disk that filled during a run with the smallest RAM cache) is drawn all the same:
// it is read into the one record outside the window, for its reader alone, and the
// unsaved frames stay as they are. While a reader holds that record, another frame kept
// out has no room (nothing is wrong with it: a render must not start the run over for
// it); it comes once the record is free, and once the directory takes the frames in
// the way it enters the window.
TEST(FrameCacheWindow, AFrameKeptOutOfTheWindowByFramesTheDirectoryRefusesIsStillRead) {
    MemoryStream s(2 * 64);
    for (int f = 0; f < 2; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    s.refuseWrites(true);
    for (int f = 2; f < 4; ++f) store(s, f);
    ASSERT_EQ(s.windowState().unsavedFrames, 2);
    {
        fmr::CacheFrameGuard zero(s, 0);
        ASSERT_TRUE(zero);
        EXPECT_EQ(zero.frame()->frame, 0);
        EXPECT_EQ(zero.frame()->entry(0).grid[0], 0.0f);
        Stream::Unavailable why = Stream::Unavailable::Missing;
        EXPECT_EQ(s.acquireFrame(1, true, nullptr, &why), nullptr);
        EXPECT_EQ(why, Stream::Unavailable::NoRoom);
        EXPECT_EQ(zero.frame()->entry(0).grid[0], 0.0f);  // not overwritten by that read
    }
    for (int f : {1, 0, 1}) {
        fmr::FieldFrame* one = s.acquireFrame(f, true);
        ASSERT_NE(one, nullptr) << f;
        EXPECT_EQ(one->frame, f);
        EXPECT_EQ(one->entry(0).grid[0], float(f));
        s.releaseFrame(one);
    }
    // The frames in the window are the unsaved ones still, and they stay unsaved.
    auto st = s.windowState();
    EXPECT_EQ(st.frames, (std::vector<int>{2, 3}));
    EXPECT_EQ(st.unsavedFrames, 2);
    for (int f : {3, 2}) {
        fmr::CacheFrameGuard g(s, f);
        ASSERT_TRUE(g) << f;
        EXPECT_EQ(g.frame()->entry(0).grid[0], float(f));
    }

    s.refuseWrites(false);
    std::string reason;
    EXPECT_EQ(s.writeBackNow(reason), 0) << reason;
    fmr::CacheFrameGuard g(s, 0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g.frame()->entry(0).grid[0], 0.0f);
    EXPECT_EQ(s.windowState().frames.front(), 0);  // in the window now
}

TEST(FrameCacheWindow, JumpingBackServesEveryFrameFromTheTargetToTheOldWindow) {
    // A window of 8 slots (8 frames of 4 x 4 floats), jumps back by 3 and by 5.
    for (int jump : {3, 5}) {
        SCOPED_TRACE(jump);
        MemoryStream s(8 * 64);
        for (int f = 0; f < 20; ++f) store(s, f);
        ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
        const auto before = s.windowState();
        ASSERT_EQ(before.slotCount, 8);
        ASSERT_EQ(before.windowStart, 12);
        const int target = before.windowStart - jump;
        for (int f = target; f < 20; ++f) {
            fmr::CacheFrameGuard g(s, f);
            ASSERT_TRUE(g) << f;
            EXPECT_EQ(g.frame()->frame, f);
            EXPECT_EQ(g.frame()->entry(0).grid[0], float(f)) << f;
        }
    }
}

TEST(FrameCacheWindow, FailedReadLeavesNoHalfFilledRecord) {
    MemoryStream s;
    for (int f = 0; f < 4; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    s.failRead(0);
    EXPECT_EQ(s.acquireFrame(0, true), nullptr);
    const auto st = s.windowState();
    for (int f : st.frames) EXPECT_NE(f, 0);
    fmr::FieldFrame* two = s.acquireFrame(2, true);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->frame, 2);
    EXPECT_EQ(two->entry(0).grid[0], 2.0f);
    s.releaseFrame(two);
}

TEST(FrameCacheWindow, WindowHoldsItsMemoryBoundWhenFramesGrowAHundredfold) {
    const std::uint64_t limit = 1 << 20;
    const std::uint64_t big = 160 * 160 * 4;  // a hundred times a 16 x 16 frame
    auto check = [&](Stream& s, int f) {
        const auto st = s.windowState();
        EXPECT_LE(st.bytesHeld, limit) << f;
        EXPECT_LE(std::uint64_t(st.slotCount) * big, limit) << f;
    };
    {
        // Between runs: the window sized on small frames meets big ones.
        MemoryStream s(limit);
        for (int f = 0; f < 40; ++f) store(s, f, 16);
        EXPECT_GT(s.windowState().slotCount, 500);
        s.resetWindow();
        for (int f = 0; f < 30; ++f) {
            store(s, f, 160);
            check(s, f);
        }
    }
    {
        // Within one run, next to the small frames still held.
        MemoryStream s(limit);
        for (int f = 0; f < 40; ++f) store(s, f, 16);
        for (int f = 40; f < 70; ++f) {
            store(s, f, 160);
            check(s, f);
        }
    }
}

TEST(FrameCacheWindow, MemoryLimitsOf4096MBAndMoreWork) {
    for (std::uint64_t mb : {4096ull, 6144ull}) {
        MemoryStream s(mb << 20);
        store(s, 0, 512);  // 1 MiB
        store(s, 1, 512);
        EXPECT_EQ(s.windowState().slotCount, static_cast<int>(mb)) << mb;
    }
}

TEST(FrameCacheWorker, ThousandStopWakeCyclesLeaveNoThreadBehind) {
    MemoryStream s;
    s.stopWorker();
    const int before = threadCount();
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop) s.wakeWorker();
    });
    for (int i = 0; i < 1000; ++i) {
        s.wakeWorker();
        s.stopWorker();
    }
    stop = true;
    waker.join();
    s.stopWorker();
    EXPECT_FALSE(s.workerRunning());
    EXPECT_EQ(threadCount(), before);
    // And it still works afterwards.
    store(s, 0);
    fmr::FieldFrame* f = s.acquireFrame(0, true);
    ASSERT_NE(f, nullptr);
    s.releaseFrame(f);
}

// "Open..." of another cache: the window's unsaved frames are written into the
// directory they were simulated for, never into the opened one.
TEST(FrameCacheDirectory, OpeningAnotherCacheLeavesTheUnsavedFramesToTheirOwnDirectory) {
    MemoryStream s;
    const std::string first = s.directory;
    // Frames the first directory keeps refusing stay unsaved; by the time the
    // refusals stop, the worker's next retry is far off.
    s.failWrite(0);
    s.failWrite(1);
    store(s, 0);
    store(s, 1);
    settle();
    settle();
    EXPECT_EQ(s.windowState().unsavedFrames, 2);
    s.failWrite(0, 0);
    s.failWrite(1, 0);
    const std::string second = makeTempDir();
    ASSERT_TRUE(s.openCacheDirectory(second.c_str(), false, Stream::DirectoryUse::Temporary,
                                     Stream::UnsavedFrames::IntoOldDirectory));
    for (int f = 0; f < 2; ++f) EXPECT_TRUE(s.onDisk(f)) << f;
    s.directory = second;
    for (int f = 0; f < 2; ++f) EXPECT_FALSE(s.onDisk(f)) << f;
    std::filesystem::remove_all(first);
    std::filesystem::remove_all(second);
}

// A frame had from RAM sets the worker reading ahead the frames after it, as a run's
// preview takes the frame just stored after a reset; nothing is ever read for a frame
// number below 0 (after a reset nothing has been asked for).
TEST(FrameCacheWorker, AFrameFromRAMReadsAheadTheFramesAfterItAndNeverFrameMinusOne) {
    MemoryStream s(8 * 64);  // eight frames of 4 x 4 floats
    for (int f = 0; f < 8; ++f) store(s, f);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    ASSERT_EQ(s.windowState().slotCount, 8);
    s.resetWindow();  // RAM empty, the files stay
    store(s, 0);
    fmr::FieldFrame* zero = s.acquireFrame(0, true);
    ASSERT_NE(zero, nullptr);
    s.releaseFrame(zero);
    ASSERT_TRUE(waitUntil(
        [&] { return s.windowState().frames == std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}; }));
    EXPECT_FALSE(s.readAskedFor(-1));
}

TEST(FrameCacheWorker, UnthreadedStreamServesRequestsInline) {
    MemoryStream s;
    s.stopWorker();
    s.threaded = false;
    for (int f = 0; f < 4; ++f) store(s, f);
    EXPECT_FALSE(s.workerRunning());
    for (int f = 0; f < 4; ++f) EXPECT_TRUE(s.onDisk(f)) << f;
    fmr::FieldFrame* zero = s.acquireFrame(0, true);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->entry(0).grid[0], 0.0f);
    s.releaseFrame(zero);
    EXPECT_EQ(s.acquireFrame(9, true), nullptr);
    EXPECT_FALSE(s.workerRunning());
}

TEST(FrameCacheWorker, ReadersAndProducerTogether) {
    MemoryStream s(8 * 1024);
    std::atomic<bool> done{false};
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int f = 0; f < 200; ++f) {
            store(s, f, 8);
            produced = f + 1;
        }
        done = true;
    });
    std::atomic<int> bad{0};
    std::thread reader([&] {
        unsigned seed = 7;
        while (!done) {
            const int n = produced;
            if (n == 0) continue;
            seed = seed * 1103515245u + 12345u;
            const int f = static_cast<int>(seed % unsigned(n));
            fmr::CacheFrameGuard g(s, f);
            // Every stored frame is in RAM or on disk: never missing.
            if (!g || g.frame()->frame != f || !g.frame()->valid ||
                g.frame()->entry(0).grid[0] != float(f))
                ++bad;
        }
    });
    producer.join();
    reader.join();
    EXPECT_EQ(bad, 0);
    ASSERT_TRUE(waitUntil([&] { return allSaved(s); }));
    for (int f = 0; f < 200; ++f) EXPECT_TRUE(s.onDisk(f)) << f;
}

}  // namespace
