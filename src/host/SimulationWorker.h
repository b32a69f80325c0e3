#pragma once

// The simulation worker's half of a run: the loop that waits for one step at a time,
// simulates it and tells the main thread, and the flags and the semaphore through
// which the two threads hand each step over.
//
// Hand-over of one step: the main thread posts workSemaphore once; the worker wakes,
// runs one step and posts a user event to the main thread (kind 0 after a good step,
// 1 after a failed one). The main thread ends the loop by setting quit and posting
// the semaphore; it stops a step in progress by setting abortRequested, which
// progress() answers between sub-steps.
//
// The flags are atomic: each is written by one thread and read by the other. They
// are reset, and the semaphore drained, by prepareRun on the main thread before the
// worker starts, never by the worker: a post or a quit made right after the start
// would otherwise be erased and the worker would wait for ever.
//
// Pixel work: while the worker waits between steps, the main thread can hand it any
// other piece of work through the same semaphore (runOnWorker) and waits for it to
// finish, so that every parallel loop of a run starts on the worker, sized by its
// thread setting. A step can also be handed over with a prelude (startStepAfter): the
// worker runs the prelude, tells the main thread, and goes straight on to the step,
// while the main thread does its own part of the frame (the run's preview render and
// the next frame's import are the prelude; the preview's upload and the host's
// check-ins and check-outs happen beside the step). Exactly one simulation step runs
// per postStep or startStepAfter; a piece of work is never taken for a step.
//
// Failure exits: when the loop ends on a failure (the step's event could not be
// posted), wakeMainThread tells the main thread through a path that cannot fail, so
// nobody waits for an event that will never come.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/ProgressReceiver.h"
#include "runtime/Semaphore.h"

class SimulationWorker : public fmr::ProgressReceiver {
public:
    SimulationWorker();
    ~SimulationWorker() override;
    SimulationWorker(const SimulationWorker&) = delete;
    SimulationWorker& operator=(const SimulationWorker&) = delete;

    // True (go on) unless an abort was requested; the counts are not looked at.
    bool progress(int done, int total) override;

    // Main thread, before the worker thread starts: clears quit, updateFailed, the
    // step failure and abortRequested and drains workSemaphore.
    void prepareRun();

    // The worker loop (worker thread). Returns when quit is seen before or after a
    // wait. Nothing leaves it: an exception of a step becomes updateFailed and a log
    // line, and the loop goes on; any other failure (the event post, the log) sets
    // abortRequested and ends the loop.
    void run();

    // Main thread: hands the worker one step.
    void postStep();
    // Main thread, while the worker waits between steps: runs `work` on the worker and
    // returns when it has finished; an exception of `work` is rethrown here. When the
    // worker loop is not running (no run, or it ended on a failure) `work` runs on the
    // calling thread instead.
    void runOnWorker(const std::function<void()>& work);
    // Main thread, while the worker waits between steps: hands the worker one step that
    // begins with `prelude`, and returns once the prelude has finished while the step
    // goes on. An exception of the prelude is rethrown here, and the step is then not
    // run: no frame is made from what a failed prelude left, and no event comes for it.
    // When the worker loop is not running, `prelude` runs on the calling thread and no
    // step is handed over.
    void startStepAfter(const std::function<void()>& prelude);
    // Main thread: ends the loop (a step in progress finishes or aborts first).
    void requestQuit();

    // The last step ended with an exception.
    std::atomic<bool> updateFailed{false};
    // How the last failed step failed, for the run's alert: the solver diverged, the
    // frame cache could not store the frame (the text names the directory and the
    // system's reason), or anything else; with the exception's text. Set by the
    // worker before it reports the step, cleared by prepareRun; any thread.
    enum class StepFailure { None, Diverged, NotStored, Other };
    StepFailure stepFailure() const;
    std::string stepFailureText() const;
    // The running step is to stop; also set by the worker when it leaves on a failure.
    std::atomic<bool> abortRequested{false};
    // The loop is to end.
    std::atomic<bool> quit{false};
    // The worker finished the last step handed to it (cleared by the run's advance).
    std::atomic<bool> stepDone{false};
    // The worker sleeps on it; one post hands it one step.
    fmr::SemaphoreImpl* workSemaphore;

protected:
    // One step: one output frame of the simulation.
    virtual void simulateStep() = 0;
    // Tells the main thread that a step ended (kind 0 good, 1 failed). May throw.
    virtual void postStepEvent(int kind) = 0;
    // Tells the main thread that the loop ended on a failure; must not fail.
    virtual void wakeMainThread() noexcept {}

private:
    void runLoop();
    // Worker: runs the handed-over work, if any; true when there was some.
    bool takeWork();
    // Worker: runs the step's prelude, if any; false when it failed.
    bool runPrelude();
    // Main thread: puts `piece` in `slot` (work_ or prelude_), wakes the worker and
    // waits until it has run the piece; when the loop is not running, or ends before it
    // takes the piece, the piece runs here. Its exception is rethrown here.
    void handToWorker(const std::function<void()>*& slot, std::exception_ptr& error,
                      const std::function<void()>& piece);
    // Worker: runs the piece `slot` holds, then empties it and tells the main thread,
    // which finds the piece's exception in `error`; false when there was none. `failed`:
    // the piece threw.
    bool runHandedOver(const std::function<void()>*& slot, std::exception_ptr& error, bool& failed);
    void leaveLoop() noexcept;

    void failStep(StepFailure failure, const char* text);

    mutable std::mutex workMutex_;
    std::condition_variable workFinished_;
    const std::function<void()>* work_ = nullptr;
    std::exception_ptr workError_;
    const std::function<void()>* prelude_ = nullptr;
    std::exception_ptr preludeError_;
    bool loopRunning_ = false;
    StepFailure stepFailure_ = StepFailure::None;
    std::string stepFailureText_;
};
