#pragma once

// What the preview window drives during a simulation run. The preview's user-event
// handler calls these on the host's main thread: on every "step finished" event
// frameDone, prepareFrame and advance, in that order, all three even when one fails;
// on a failure, a close or Escape, abort. A false result ends the preview's modal loop
// (after abort), and with it the run.
//
// The implementation belongs to the run and outlives the preview's modal loop; the
// window keeps a plain pointer and never deletes it, so there is no virtual
// destructor and deletion through this interface is not allowed.
class SimulationHost {
public:
    // Reads the parameters and source layers of the frame at the current clock for the
    // simulation's inputs. False on any failure.
    virtual bool prepareFrame() = 0;
    // Imports the inputs, renders the last finished frame into the preview, hands the
    // frame at the current clock to the simulation worker and moves the clock one frame
    // on. False when the clock has reached the end (nothing handed over), or when the
    // preview or the import failed.
    virtual bool advance() = 0;
    // Updates the window's figures and reads what the preview of the last finished
    // frame needs. False when a layer or a parameter cannot be read.
    virtual bool frameDone() = 0;
    // Clears the cache's re-simulate flag when the run started at frame 0.
    virtual void updateResimulateFlag() = 0;
    // Asks the running simulation step to stop. Safe to call more than once.
    virtual void abort() = 0;

protected:
    SimulationHost() = default;
    SimulationHost(const SimulationHost&) = default;
    SimulationHost& operator=(const SimulationHost&) = default;
    ~SimulationHost() = default;
};
