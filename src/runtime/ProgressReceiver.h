#pragma once

namespace fmr {

// Progress and abort callback: `progress` answers true to go on, false to abort.
// (The multigrid solve reads the answer the other way round; see its caller.)
class ProgressReceiver {
public:
    virtual ~ProgressReceiver() = default;
    virtual bool progress(int done, int total) = 0;
};

}  // namespace fmr
