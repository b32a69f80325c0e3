// A "Save As..." stopped outright (a crash, the OOM killer, a kill of a hung host) at
// any point of its move: before its first frame arrives, after it, before its last,
// and after the last while the folder is to take the frames' mark. The move runs in a
// child process that ends at that point; then a copy of the project with other
// settings opens the new folder and renders. Its frames are never the moved ones:
// each is the one the copy renders without a cache.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "ProjectSession.h"
#include "model/ParamIndex.h"
#include "runtime/PosixFileSystem.h"
#include "sim/BufferedFieldStream.h"
#include "sim/RunIdentity.h"
#include "support/TempHome.h"

namespace {

hosttest::TestHome testHome;

using hosttest::Frames;
using hosttest::ProjectSession;

constexpr int kFrames = 6;

fmrhost::HostProject scene() {
    const float input[4] = {0.2f, 0.3f, 0.4f, 0.5f};
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.3f;
    return effecttest::emitterScene(40, 24, kFrames, input, disc);
}

Frames renderAll(ProjectSession& session) {
    const Frames frames = session.renderAll(kFrames);
    for (size_t frame = 0; frame < frames.size(); ++frame)
        EXPECT_FALSE(frames[frame].empty()) << "frame " << frame << " did not render";
    return frames;
}

// The settings of the copy: the original's with another buoyancy.
void changeBuoyancy(ProjectSession& session) {
    session.fx().setValue(ParamBuoyancy, 3.0);
    ASSERT_EQ(session.changed(ParamBuoyancy), PF_Err_NONE);
}

// The real disk, on which the process ends at once, as if killed, when the move renames
// its `stopAt`th frame into place (counted from 1), or, with 0, when it gives the new
// folder a mark other than the settings nobody knows.
class StoppingDisk : public fmr::PosixFileSystem {
public:
    explicit StoppingDisk(int stopAt) : stopAt_(stopAt) {}
    int rename(const char* from, const char* to) override {
        if (std::strstr(to, "fmr_sim_cache_") && ++renames_ == stopAt_) ::_exit(0);
        return PosixFileSystem::rename(from, to);
    }
    int renameNew(const char* from, const char* to) override {
        const std::string name = std::strrchr(to, '/') + 1;
        if (stopAt_ == 0 && name.rfind(".fmr_made_", 0) == 0 &&
            name.find(fmr::RunIdentity::kUnknownSettings) == std::string::npos)
            ::_exit(0);
        return PosixFileSystem::renameNew(from, to);
    }

private:
    const int stopAt_;
    int renames_ = 0;
};

TEST(SaveAsStopped, LeavesNoFrameThatAProjectOfOtherSettingsTakes) {
    const struct {
        const char* what;
        int stopAt;
    } rows[] = {
        {"before the first frame arrives", 1},
        {"once the first frame arrived", 2},
        {"before the last frame arrives", kFrames},
        {"once the last frame arrived, before the folder takes the frames' mark", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        hosttest::FirstRun run;
        ASSERT_NO_FATAL_FAILURE(run.simulate(
            scene(), [](ProjectSession& first) { hosttest::feedFromTheEmitter(first); }, kFrames));
        const std::string target = run.scratch.path() + "/moved";
        const int stopped = fmrtest::runInChild(nullptr, [&] {
            StoppingDisk disk(row.stopAt);
            fmr::BufferedFieldStream<float> cache(disk);
            cache.threaded = false;
            if (!cache.openCacheDirectory(run.folder.c_str(), false,
                                          fmr::BufferedFieldStream<float>::DirectoryUse::Kept))
                return 2;
            ByteBuffer why;
            cache.moveCache(target.c_str(), why, nullptr);
            return 1;  // not stopped
        });
        ASSERT_EQ(stopped, 0);

        // The copy, its frames rendered in a temporary folder of its own (its frames
        // are up to date), opens the new folder ("Open...") and renders again.
        ProjectSession copy(scene());
        hosttest::feedFromTheEmitter(copy);
        changeBuoyancy(copy);
        const Frames theirs = renderAll(copy);
        ASSERT_EQ(copy.runs(), 1u);
        ASSERT_FALSE(run.reference == theirs);
        ASSERT_EQ(copy.cache().useDirectory(target).kind, CacheOutcome::Kind::Done);
        const Frames drawn = renderAll(copy);
        EXPECT_EQ(copy.runs(), 2u);
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(drawn[size_t(frame)] == theirs[size_t(frame)]) << "frame " << frame;
    }
}

}  // namespace
