// Work the HTTP server's threads hand to the run's thread, which alone touches the board:
// it carries each job out between two slices of the run, or while the run is paused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::serve {

class BoardJobs {
public:
    // Runs `job` on the run's thread and returns its result; empty when the run has ended
    // or does not take it up within `wait`.
    template <typename Result>
    std::optional<Result> call(std::function<Result()> job, std::chrono::milliseconds wait)
    {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        if (!post([task] { (*task)(); }))
            return std::nullopt;
        if (result.wait_for(wait) != std::future_status::ready)
            return std::nullopt;
        try {
            return result.get();
        } catch (const std::future_error&) {  // dropped unrun: the run ended
            return std::nullopt;
        }
    }

    // The run's thread: carries out the jobs waiting, after waiting up to `wait` for one.
    void run_pending(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // The run has ended: jobs waiting and later ones are dropped.
    void close();

private:
    bool post(std::function<void()> job);

    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<std::function<void()>> jobs_;
    bool closed_ = false;
};

}  // namespace sim::serve
