#pragma once
// Independent jobs (mostly reading pictures) spread over the machine's cores.
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace pelmora {

// job(i) for every i in [0, n), on up to one thread per core; the results in the order of i.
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
    const int threads =
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::max(n, 1));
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
