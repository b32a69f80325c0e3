#pragma once
// The median of a benchmark's per-frame figures (reorders them).

#include <algorithm>
#include <vector>

namespace benchrender {

inline double median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace benchrender
