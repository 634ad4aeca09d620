/*
 * Checks a keyed store that calls its maker on a miss, drops the key used longest ago when full,
 * and may be shared between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/recent.hpp"

TEST(Recent, KeepsTheKeysUsedLast) {
    pelmora::Recent<int, std::string> recent(2);
    // Logs each maker call, so the last check shows which lookups missed: 2 appears twice because
    // 3 pushed it out.
    std::vector<int> made;
    auto get = [&](int k) {
        return *recent.get(k, [&] {
            made.push_back(k);
            return std::to_string(k);
        });
    };
    EXPECT_EQ(get(1), "1");
    EXPECT_EQ(get(2), "2");
    EXPECT_EQ(get(1), "1");  // kept; now the most recent
    EXPECT_EQ(get(3), "3");  // 2 goes
    EXPECT_EQ(get(1), "1");
    EXPECT_EQ(get(2), "2");
    EXPECT_EQ(made, (std::vector<int>{1, 2, 3, 2}));
}

TEST(Recent, SharedBetweenThreads) {
    pelmora::Recent<int, int> recent(3);
    std::atomic<int> wrong{0}, made{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // A key lasts up to 7 steps, then moves on through 5 keys, more than the 3 kept.
                // Thread 2 at i = 20 asks for (2 + 2) % 5 = 4.
                const int k = (i / 7 + t) % 5;
                const int v = *recent.get(k, [&] {
                    ++made;
                    return k * k;
                });
                if (v != k * k) ++wrong;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(made, 4 * 2000);  // runs of one key were answered from the kept results
}
