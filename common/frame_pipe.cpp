/*
 * Worker threads claim frame numbers from a shared counter, draw without holding the lock and park
 * results in a map, from which the calling thread takes them by number. One mutex guards the
 * counters, map, spare buffers, stop flag and error. Buffers circulate from worker to map to sink
 * to the spare list and back. Finished frames wake the caller through cv_done; frames handed on
 * wake workers through cv_room.
 */
#include "common/frame_pipe.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

// Takes the calling thread's own id, as the process id would name the main thread; elsewhere it
// does nothing.
void _lower_priority() {
#ifdef __linux__
    // On Linux a thread has a nice value of its own.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
#endif
}

}  // namespace

void render_in_order(int n, int workers, int ahead,
                     const std::function<void(int, cv::Mat&)>& render,
                     const std::function<void(int, const cv::Mat&)>& sink, bool yield_to_encoder) {
    workers = std::max(1, workers);
    // A smaller window would leave some workers idle: 4 workers with ahead 2 get 4.
    ahead = std::max(ahead, workers);
    std::mutex mu;
    std::condition_variable cv_done, cv_room;
    std::map<int, cv::Mat> ready;
    std::vector<cv::Mat> spare;  // buffers of frames already handed on
    int next = 0, written = 0;
    bool stop = false;
    std::exception_ptr error;

    // The first failure is kept; everybody stops.
    auto fail = [&] {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
        stop = true;
        cv_done.notify_all();
        cv_room.notify_all();
    };
    auto work = [&] {
        if (yield_to_encoder) _lower_priority();
        for (;;) {
            int k;
            cv::Mat frame;
            {
                std::unique_lock lock(mu);
                // With written = 10 and ahead = 4, frames 10 to 13 may start and 14 waits until 10
                // is handed on. The frame the caller needs is thus inside the window.
                cv_room.wait(lock, [&] { return stop || next >= n || next < written + ahead; });
                if (stop || next >= n) return;
                k = next++;
                // A recycled buffer still holds an older frame's pixels; without a spare, render
                // gets an empty Mat.
                if (!spare.empty()) {
                    frame = std::move(spare.back());
                    spare.pop_back();
                }
            }
            try {
                render(k, frame);
            } catch (...) {
                fail();
                return;
            }
            std::lock_guard lock(mu);
            ready.emplace(k, std::move(frame));
            cv_done.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i) pool.emplace_back(work);

    for (int k = 0; k < n; ++k) {
        cv::Mat frame;
        {
            std::unique_lock lock(mu);
            cv_done.wait(lock, [&] { return stop || ready.count(k); });
            // After a failure, frames already finished are dropped, even frame k.
            if (stop) break;
            frame = std::move(ready[k]);
            ready.erase(k);
        }
        try {
            sink(k, frame);
        } catch (...) {
            fail();
            break;
        }
        std::lock_guard lock(mu);
        written = k + 1;
        spare.push_back(std::move(frame));
        cv_room.notify_all();
    }
    {
        std::lock_guard lock(mu);
        if (written < n) stop = true;
        cv_room.notify_all();
    }
    for (auto& t : pool) t.join();
    // The workers are joined, so error is read without the lock.
    if (error) std::rethrow_exception(error);
}

}  // namespace pelmora
