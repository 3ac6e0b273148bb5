#pragma once
// The median wall time of `repeats` runs of `work`, in milliseconds: one slow run on a shared
// machine does not move it.
#include <algorithm>
#include <vector>

#include <QElapsedTimer>

namespace tandrel::bench {

template <class F>
double median_ms(int repeats, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace tandrel::bench
