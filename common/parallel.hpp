#pragma once
// Independent jobs (mostly reading pictures) spread over the machine's cores.
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace pelmora {

// The processors this process may run on: its CPU affinity where the system keeps one (taskset,
// a container's cpuset), else the machine's; 0 when unknown.
inline int cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

// job(i) for every i in [0, n), on up to one thread per core it may use; the results in the
// order of i.
// When jobs throw, the exception of the lowest i is rethrown once every job has ended.
template <class F>
auto parallel_map(int n, F&& job) {
    using R = decltype(job(0));
    std::vector<std::optional<R>> out(n);
    std::vector<std::exception_ptr> errors(n);
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i; (i = next++) < n;) {
            try {
                out[i].emplace(job(i));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    const int threads = std::clamp(cores(), 1, std::max(n, 1));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    std::vector<R> results;
    results.reserve(n);
    for (auto& r : out) results.push_back(std::move(*r));
    return results;
}

}  // namespace pelmora
