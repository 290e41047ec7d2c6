#include "workstation/retry.h"

#include <algorithm>

namespace workstation::retry {

std::vector<Duration> Policy::delays() const {
    std::vector<Duration> out;
    if (first <= Duration::zero()) return out;
    Duration d = first;
    Duration sum = first;
    while (sum <= total) {
        out.push_back(d);
        d = std::min(d * 2, max);
        if (d <= Duration::zero()) break;  // a max of zero would never fill the budget
        sum += d;
    }
    return out;
}

}  // namespace workstation::retry
