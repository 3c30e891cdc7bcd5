// The housekeeping thread sleeps until it is woken or a job falls due: nothing else brings it
// round, so a wake that is lost is never made up.
#include "controller/Housekeeping.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

using namespace std::chrono_literals;

TEST(Housekeeping, EveryWakeFromAnotherThreadIsFollowedByARunOfTheHandler)
{
    // The clock thread wakes without a lock: a wake that lands between the thread's last look
    // and its sleep must still count. Thousands of rounds, each waiting for its own run.
    std::atomic<uint64_t> asked {0};
    std::atomic<uint64_t> seen {0};
    Housekeeping housekeeping([&] { seen.store(asked.load()); });
    housekeeping.start();
    std::thread waker([&] {
        for (uint64_t i = 1; i <= 20000; ++i) {
            asked.store(i);
            housekeeping.wake();
            const auto limit = std::chrono::steady_clock::now() + 2s;
            while (seen.load() < i && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
            if (seen.load() < i)
                return;
        }
    });
    waker.join();
    EXPECT_EQ(seen.load(), 20000u) << "a wake was lost";
}

TEST(Housekeeping, JobsRunWhenTheyAreDueWithNothingElseToWakeTheThread)
{
    std::atomic<int> wakes {0};
    Housekeeping housekeeping([&] { ++wakes; });
    housekeeping.start();
    std::this_thread::sleep_for(100ms);
    // Idle, the handler does not run at all.
    EXPECT_EQ(wakes.load(), 0);

    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> now {false};
    std::atomic<bool> later {false};
    std::chrono::steady_clock::duration laterAfter {};
    housekeeping.postAfter(150ms, [&] {
        laterAfter = std::chrono::steady_clock::now() - t0;
        later = true;
    });
    housekeeping.post([&] { now = true; });
    EXPECT_TRUE(eventually([&] { return now.load(); }, 1000ms)) << "a job posted to a sleeping thread waited";
    ASSERT_TRUE(eventually([&] { return later.load(); }, 3000ms));
    EXPECT_GE(laterAfter, 150ms);
    EXPECT_EQ(wakes.load(), 0);
}
