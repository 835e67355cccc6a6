// Small statistics the benchmark programs print.
#pragma once

#include <algorithm>
#include <vector>

namespace qvbench {

// The middle value (the mean of the two middle ones for an even count); 0
// for none. Against a peer whose speed drifts, the median of per-round
// ratios is steadier than the ratio of the sums.
inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace qvbench
