#include "host/SimulationWorker.h"

#include "runtime/Exception.h"
#include "runtime/Log.h"

SimulationWorker::SimulationWorker() : workSemaphore(fmr::SemaphoreImpl::create()) {}

SimulationWorker::~SimulationWorker() { fmr::SemaphoreImpl::destroy(workSemaphore); }

bool SimulationWorker::progress(int, int) { return !abortRequested.load(); }

void SimulationWorker::prepareRun() {
  quit = false;
  updateFailed = false;
  abortRequested = false;
  workSemaphore->drain();
}

void SimulationWorker::postStep() { workSemaphore->post(1); }

void SimulationWorker::requestQuit() {
  quit = true;
  workSemaphore->post(1);
}

void SimulationWorker::run() {
  try {
    runLoop();
  } catch (...) {
    // The main thread can no longer learn how steps end: the run has to stop.
    abortRequested = true;
    try {
      fmr::logLine(fmr::logError, "Simulation worker stopped: failed to report a simulation step");
    } catch (...) {
    }
  }
}

void SimulationWorker::runLoop() {
  for (;;) {
    if (quit) return;
    workSemaphore->wait();
    if (quit) return;
    updateFailed = false;
    try {
      simulateStep();
    } catch (const fmr::Exception& e) {
      updateFailed = true;
      fmr::logLine(fmr::logError, e.message);
    } catch (const char* text) {
      // The driver throws its out-of-memory failure as a plain C string.
      updateFailed = true;
      fmr::logLine(fmr::logError, text ? text : "Unknown exception during simulation update");
    } catch (...) {
      updateFailed = true;
      fmr::logLine(fmr::logError, "Unknown exception during simulation update");
    }
    postStepEvent(updateFailed ? 1 : 0);
  }
}
