/*
 * Hands jobs from posting threads to the thread that calls run_pending, through a queue guarded by
 * one mutex, until close() refuses further ones.
 */
#include "sim/serve/board_jobs.h"

namespace sim::serve {

bool BoardJobs::post(std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        jobs_.push_back(std::move(job));
    }
    posted_.notify_one();
    return true;
}

void BoardJobs::run_pending(std::chrono::milliseconds wait)
{
    std::vector<std::function<void()>> jobs;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jobs_.empty() && wait.count() > 0)
            posted_.wait_for(lock, wait, [&] { return !jobs_.empty() || closed_; });
        // Taking the whole queue lets the jobs run without the lock, so a job may itself post;
        // that new job waits for the next call.
        jobs.swap(jobs_);
    }
    for (auto& job : jobs)
        job();
}

void BoardJobs::close()
{
    // Declared outside the locked block, so the dropped jobs are destroyed after the mutex is
    // released.
    std::vector<std::function<void()>> dropped;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
    }
    // Destroying a packaged task unrun leaves its caller a broken promise, not a wait.
}

}  // namespace sim::serve
