// Runs an engine's blocks at the software clock's pace, as the audio callback would, for tests
// that drive an engine built without a clock.
#pragma once

#include "controller/RoutingEngine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

class TestClock {
public:
    // afterEach runs on the clock's thread after every block.
    explicit TestClock(RoutingEngine& controller, std::function<void()> afterEach = {})
        : thread_([this, &controller, afterEach = std::move(afterEach)] {
              auto due = std::chrono::steady_clock::now();
              while (!stop_.load()) {
                  controller.blocks().runBlock();
                  if (afterEach)
                      afterEach();
                  ++blocks;
                  due += std::chrono::nanoseconds(1000000000 / 94);
                  std::this_thread::sleep_until(due);
              }
          })
    {
    }
    ~TestClock()
    {
        stop_ = true;
        thread_.join();
    }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    std::atomic<long> blocks {0};

private:
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};
