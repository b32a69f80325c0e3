#pragma once
// The median of a benchmark's figures (the upper of the two middle ones for an even
// count; reorders them); 0 for none.

#include <algorithm>
#include <vector>

namespace benchshared {

inline double median(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace benchshared
