#include "runtime/PosixThread.h"

#include <cxxabi.h>
#include <time.h>

#include <cerrno>
#include <exception>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

void reportEscaped(const char* what, const char* detail, const char* location) noexcept {
    try {
        LogMessage message;
        message << "Thread stopped by " << what << detail;
        if (location && *location) message << " at " << location;
        log(logError, message);
    } catch (...) {
        // Nothing left to report with.
    }
}

// Runs the target; whatever escapes is logged instead of ending the process.
// Undefined-behaviour checks are off here (GCC cannot drop just the null check):
// a cancellation unwind carries no exception object, so the reference its handler
// binds is null by design.
__attribute__((no_sanitize_undefined)) void runCatchingEverything(Runnable& target,
                                                                  std::atomic<bool>& running) {
    try {
        target.run();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds as an exception that must go on.
        running = false;
        throw;
    } catch (const Exception& e) {
        reportEscaped("exception: ", e.message, e.location);
    } catch (const std::exception& e) {
        reportEscaped("exception: ", e.what(), "");
    } catch (int code) {
        try {
            LogMessage message;
            message << "Thread stopped by error code " << code;
            log(logError, message);
        } catch (...) {
        }
    } catch (...) {
        reportEscaped("unknown exception", "", "");
    }
}

}  // namespace

ThreadImpl* ThreadImpl::create(Runnable* target) { return new PosixThread(target); }

void ThreadImpl::destroy(ThreadImpl* thread) { delete thread; }

PosixThread::PosixThread(Runnable* target) : target(target) {
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
}

PosixThread::~PosixThread() {
    {
        std::lock_guard<std::mutex> guard(control_);
        if (hasHandle_) pthread_detach(handle);
        hasHandle_ = false;
    }
    pthread_attr_destroy(&attributes);
}

void* PosixThread::entry(void* argument) {
    auto* self = static_cast<PosixThread*>(argument);
    if (self->target) runCatchingEverything(*self->target, self->running);
    self->running = false;
    return nullptr;
}

void PosixThread::start(int /*unused*/) {
    std::lock_guard<std::mutex> guard(control_);
    if (running) return;
    if (hasHandle_) {
        // The previous run has returned; reap it before the handle is reused.
        pthread_join(handle, nullptr);
        hasHandle_ = false;
    }
    running = true;
    if (pthread_create(&handle, &attributes, &PosixThread::entry, this) != 0) {
        running = false;
        return;
    }
    hasHandle_ = true;
}

bool PosixThread::join() {
    pthread_t thread;
    {
        std::lock_guard<std::mutex> guard(control_);
        if (!hasHandle_) return true;  // nothing to join: joining fails
        thread = handle;
        hasHandle_ = false;  // a pthread may be joined once only
    }
    return pthread_join(thread, nullptr) != 0;
}

void PosixThread::cancel() {
    {
        std::lock_guard<std::mutex> guard(control_);
        if (hasHandle_) pthread_cancel(handle);
    }
    running = false;
}

bool PosixThread::isRunning() { return running; }

void PosixThread::sleep(unsigned ms) {
    timespec wanted{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec left{};
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

}  // namespace fmr
