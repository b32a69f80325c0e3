// The solver on a machine that is not idle: the same sub-steps of the open fire and
// the closed plume at 1280x720 on one thread, on the run's team, and on that team
// while 4 and then 16 other processes keep cores busy; then the same with teams of
// 4 and 2 threads. The busy processes are started and stopped by the benchmark
// itself: fresh copies of this program (posix_spawn, see BenchMain.cpp) that spin,
// each ended by an alarm after kBusySeconds at the latest should the benchmark die
// first. Not fork(): a forked child shares the benchmark's pages copy-on-write, and
// the first sub-step after the fork then spends hundreds of milliseconds copying
// the grids it writes.
//
// Counters per scenario (sub-step times are means over kSteps after kWarmUp):
//   one_ms, team_ms, busy4_ms, busy16_ms   sub-step times
//   threads          the team size: the run's (team:0, see runtime/Parallel.h), or
//                    the smaller team of the argument
//   idle_speedup     one_ms / team_ms
//   busy4_ratio      busy4_ms / team_ms (2 is the ideal with half the cores taken)
//   busy16_vs_one    busy16_ms / one_ms (below 1: the team still beats one thread)
//   jobs             loops shared out on the row team per sub-step (the hand-overs
//                    that wake the team; see runtime/RowTeam.h)
//   stalls           per sub-step, idle and with 4 and 16 busy: jobs whose caller
//                    ran out of chunks and still waited past its spin for a
//                    team-mate holding one (busy4_stalls, busy16_stalls)
//   width            mean threads per job, idle and busy (busy4_width,
//                    busy16_width): the team shrinks to the cores left free
//   cores            processor time the whole process used over the wall time,
//                    idle and busy (busy4_cores, busy16_cores): with 16 busy
//                    processes a team of 8 has a fair share of about 8 * 8 / 24
//   busy16_caller    the calling thread's processor time over the wall time with
//                    16 busy: the thread that hands out every loop of a sub-step
//
// Unlike the other benchmarks this one is meant for a machine that is not idle;
// what else runs adds to the busy processes and should be reported with the figures.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BusyChild.h"
#include "SolverScene.h"
#include "runtime/Parallel.h"
#include "runtime/RowTeam.h"
#include "runtime/WallClock.h"

namespace {

using fluidbench::Run;
using fluidbench::Scenario;

constexpr fluidbench::Size kSize{1280, 720};
constexpr int kWarmUp = 10;
constexpr int kSteps = 24;
constexpr unsigned kBusySeconds = 60;

// Child processes that keep one core each busy until they are stopped.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        const std::string seconds = std::to_string(kBusySeconds);
        char* argv[] = {const_cast<char*>("bench_fluid"), nullptr};
        const std::string variable = std::string(fluidbench::kBusyChildVariable) + "=" + seconds;
        char* envp[] = {const_cast<char*>(variable.c_str()), nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp) == 0)
                children_.push_back(pid);
        }
        // Let the scheduler spread them before the timing starts.
        if (count > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~BusyProcesses() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> children_;
};

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Timing {
    double seconds;  // mean sub-step
    double jobs;     // row-team jobs per sub-step
    double stalls;   // of which the caller had to sleep
    double width;    // mean threads per job (the team shrinks on a busy machine)
    double cores;    // process processor time over wall time
    double caller;   // calling thread's processor time over wall time
};

// Warm-up on the team with the machine as it is, then kSteps sub-steps on `threads`
// with `busy` competing processes.
Timing measure(Scenario scenario, int team, int threads, int busy) {
    fmr::preferShortTimeSlices();  // as a run's stepping thread does
    fmr::setLoopThreads(team);
    Run run(kSize, scenario);
    run.sources();
    for (int i = 0; i < kWarmUp; ++i) run.subStep();
    fmr::setLoopThreads(threads);
    BusyProcesses load(busy);
    const fmr::RowTeam::Counts teamBefore = fmr::RowTeam::counts();
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double caller0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double t0 = fmr::wallSeconds();
    for (int i = 0; i < kSteps; ++i) run.subStep();
    const double wall = fmr::wallSeconds() - t0;
    const double seconds = wall / kSteps;
    const double cores = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / wall;
    const double caller = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - caller0) / wall;
    const fmr::RowTeam::Counts teamAfter = fmr::RowTeam::counts();
    fmr::setLoopThreads(team);
    return {seconds,
            double(teamAfter.jobs - teamBefore.jobs) / kSteps,
            double(teamAfter.stalls - teamBefore.stalls) / kSteps,
            teamAfter.jobs > teamBefore.jobs ? double(teamAfter.threads - teamBefore.threads) /
                                                   double(teamAfter.jobs - teamBefore.jobs)
                                             : 1.0,
            cores,
            caller};
}

void BM_BusyMachine(benchmark::State& state) {
    const Scenario scenario = Scenario(state.range(0));
    // 0: the run's team; otherwise a smaller team, to see what fewer threads give.
    const int team = state.range(1) > 0 ? int(state.range(1)) : fmr::solverThreads();
    Timing one{}, idle{}, busy4{}, busy16{};
    for (auto _ : state) {
        one = measure(scenario, team, 1, 0);
        idle = measure(scenario, team, team, 0);
        busy4 = measure(scenario, team, team, 4);
        busy16 = measure(scenario, team, team, 16);
        state.SetIterationTime(one.seconds + idle.seconds + busy4.seconds + busy16.seconds);
    }
    state.counters["threads"] = team;
    state.counters["one_ms"] = one.seconds * 1e3;
    state.counters["team_ms"] = idle.seconds * 1e3;
    state.counters["busy4_ms"] = busy4.seconds * 1e3;
    state.counters["busy16_ms"] = busy16.seconds * 1e3;
    state.counters["idle_speedup"] = one.seconds / idle.seconds;
    state.counters["busy4_ratio"] = busy4.seconds / idle.seconds;
    state.counters["busy16_vs_one"] = busy16.seconds / one.seconds;
    state.counters["jobs"] = idle.jobs;
    state.counters["stalls"] = idle.stalls;
    state.counters["busy4_stalls"] = busy4.stalls;
    state.counters["busy16_stalls"] = busy16.stalls;
    state.counters["width"] = idle.width;
    state.counters["busy4_width"] = busy4.width;
    state.counters["busy16_width"] = busy16.width;
    state.counters["cores"] = idle.cores;
    state.counters["busy4_cores"] = busy4.cores;
    state.counters["busy16_cores"] = busy16.cores;
    state.counters["busy16_caller"] = busy16.caller;
    state.SetLabel(scenario == fluidbench::Fire ? "fire/open 1280x720" : "plume/closed 1280x720");
}

BENCHMARK(BM_BusyMachine)
    ->ArgNames({"scenario", "team"})
    ->ArgsProduct({{fluidbench::Fire, fluidbench::ClosedPlume}, {0, 4, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
