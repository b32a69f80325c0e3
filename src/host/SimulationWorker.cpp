/*
 * Runs the worker side of a simulation run: a loop that sleeps on workSemaphore and, on each wake,
 * runs either a handed-over piece of work or one step (after a prelude, if one was handed over),
 * then reports the step to the main thread. Pieces pass through two pointer slots guarded by
 * workMutex_: the main thread parks a pointer in a slot, posts the semaphore and waits on
 * workFinished_. loopRunning_, set by prepareRun and cleared by leaveLoop, decides whether a piece
 * goes to the worker or runs on the caller. A piece's exception travels back as an exception_ptr,
 * while a step's exception becomes a StepFailure with its text.
 */
#include "host/SimulationWorker.h"

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "sim/CacheWriteException.h"

#include <utility>

SimulationWorker::SimulationWorker() : workSemaphore(fmr::SemaphoreImpl::create()) {}

SimulationWorker::~SimulationWorker() { fmr::SemaphoreImpl::destroy(workSemaphore); }

bool SimulationWorker::progress(int, int) { return !abortRequested.load(); }

// The slots and failure fields are also reset under the lock, so a leftover piece, an old
// exception or the last run's failure cannot reach the new run; setting loopRunning_ here lets
// hand-overs reach the worker from the moment it starts.
void SimulationWorker::prepareRun() {
    quit = false;
    updateFailed = false;
    abortRequested = false;
    stepDone = false;
    workSemaphore->drain();
    std::lock_guard<std::mutex> lock(workMutex_);
    work_ = nullptr;
    workError_ = nullptr;
    prelude_ = nullptr;
    preludeError_ = nullptr;
    loopRunning_ = true;
    stepFailure_ = StepFailure::None;
    stepFailureText_.clear();
}

SimulationWorker::StepFailure SimulationWorker::stepFailure() const {
    std::lock_guard<std::mutex> lock(workMutex_);
    return stepFailure_;
}

std::string SimulationWorker::stepFailureText() const {
    std::lock_guard<std::mutex> lock(workMutex_);
    return stepFailureText_;
}

// The kind and text are stored before runLoop posts the step's event, so a main thread that reads
// them after the event sees this step's failure.
void SimulationWorker::failStep(StepFailure failure, const char* text) {
    updateFailed = true;
    fmr::logLine(fmr::logError, text);
    std::lock_guard<std::mutex> lock(workMutex_);
    stepFailure_ = failure;
    stepFailureText_ = text;
}

void SimulationWorker::postStep() { workSemaphore->post(1); }

void SimulationWorker::requestQuit() {
    quit = true;
    workSemaphore->post(1);
}

void SimulationWorker::runOnWorker(const std::function<void()>& work) {
    handToWorker(work_, workError_, work);
}

void SimulationWorker::startStepAfter(const std::function<void()>& prelude) {
    handToWorker(prelude_, preludeError_, prelude);
}

void SimulationWorker::handToWorker(const std::function<void()>*& slot, std::exception_ptr& error,
                                    const std::function<void()>& piece) {
    std::unique_lock<std::mutex> lock(workMutex_);
    if (!loopRunning_) {
        lock.unlock();
        piece();
        return;
    }
    // Only a pointer is stored; the caller's function stays alive because this call waits until
    // the piece has run.
    slot = &piece;
    error = nullptr;
    lock.unlock();
    workSemaphore->post(1);
    lock.lock();
    // Woken either by runHandedOver emptying the slot or by leaveLoop clearing loopRunning_.
    workFinished_.wait(lock, [&] { return slot == nullptr || !loopRunning_; });
    if (slot) {
        // The loop ended before it took the piece.
        slot = nullptr;
        lock.unlock();
        piece();
        return;
    }
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
}

bool SimulationWorker::runHandedOver(const std::function<void()>*& slot, std::exception_ptr& error,
                                     bool& failed) {
    std::unique_lock<std::mutex> lock(workMutex_);
    if (!slot) return false;
    const std::function<void()>* piece = slot;
    lock.unlock();
    std::exception_ptr thrown;
    try {
        (*piece)();
    } catch (...) {
        thrown = std::current_exception();
    }
    failed = thrown != nullptr;
    lock.lock();
    // The error is stored before the slot is emptied, both under the lock, so the woken main
    // thread finds it.
    error = thrown;
    slot = nullptr;
    workFinished_.notify_all();
    return true;
}

bool SimulationWorker::takeWork() {
    bool failed = false;
    return runHandedOver(work_, workError_, failed);
}

bool SimulationWorker::runPrelude() {
    bool failed = false;
    runHandedOver(prelude_, preludeError_, failed);
    return !failed;
}

void SimulationWorker::leaveLoop() noexcept {
    std::lock_guard<std::mutex> lock(workMutex_);
    loopRunning_ = false;
    workFinished_.notify_all();
}

void SimulationWorker::run() {
    try {
        runLoop();
    } catch (...) {
        // The main thread can no longer learn how steps end: the run has to stop.
        abortRequested = true;
        leaveLoop();
        wakeMainThread();
        fmr::logLineNoThrow(fmr::logError,
                            "Simulation worker stopped: failed to report a simulation step");
        return;
    }
    leaveLoop();
}

void SimulationWorker::runLoop() {
    for (;;) {
        if (quit) return;
        workSemaphore->wait();
        if (quit) return;
        // A wake with work pending was for that work, not for a step: no step runs and no event is
        // posted.
        if (takeWork()) continue;
        // When the prelude threw, no step runs and no event is posted; a wake with no prelude
        // handed over (postStep) goes straight to the step.
        if (!runPrelude()) continue;
        updateFailed = false;
        const char* const unknown = "Unknown exception during simulation update";
        try {
            simulateStep();
        } catch (const fmr::SolverDivergenceException& e) {
            failStep(StepFailure::Diverged, e.message);
        } catch (const fmr::CacheWriteException& e) {
            failStep(StepFailure::NotStored, e.message);
        } catch (const fmr::Exception& e) {
            failStep(StepFailure::Other, e.message);
        } catch (const char* text) {
            // The driver throws fmr::Exception; a step that throws a C string (older
            // code did, for running out of memory) still gets its text logged.
            failStep(StepFailure::Other, text ? text : unknown);
        } catch (...) {
            failStep(StepFailure::Other, unknown);
        }
        // stepDone is set before the event is posted, so the main thread handling the event
        // already sees it.
        stepDone = true;
        postStepEvent(updateFailed ? 1 : 0);
    }
}
