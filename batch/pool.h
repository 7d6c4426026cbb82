// A pool of worker threads over a list of tasks.
#ifndef TALVERNO_BATCH_POOL_H
#define TALVERNO_BATCH_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace talverno {

// Calls task(i) once for each i in 0 ... count-1, in that order of starting,
// on `workers` threads at once (at least 1, at most count), and returns when
// all have returned. Once stop() is true no further task is started. task
// must not throw.
inline void run_pool(std::size_t workers, std::size_t count,
                     const std::function<void(std::size_t)>& task,
                     const std::function<bool()>& stop) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            if (stop && stop()) {
                return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            task(i);
        }
    };
    if (workers > count) {
        workers = count;
    }
    if (workers <= 1) {
        work();
        return;
    }
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers - 1);
        for (std::size_t w = 1; w < workers; ++w) {
            threads.emplace_back(work);
        }
    } catch (const std::exception&) {
        // No more threads to be had (a process limit, memory): the tasks go
        // on with those that started, this one at least.
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }
}

// Tasks handed on to threads of their own: for work that mostly waits (a
// file's sync to the disk), so that the threads of run_pool go on with the
// next row meanwhile. post() waits while `limit` tasks are queued, so a slow
// disk holds the producers back instead of piling up finished files. The
// destructor runs every queued task, then ends the threads. Throws
// std::system_error or std::bad_alloc only when not even one thread can be
// started; with fewer threads than asked for it makes do with those it has.
// post() throws std::bad_alloc when there is no memory to queue the task
// (the task is then not run).
class task_queue {
public:
    task_queue(std::size_t threads, std::size_t limit) : limit_(limit < 1 ? 1 : limit) {
        threads_.reserve(threads < 1 ? 1 : threads);
        for (std::size_t t = 0; t < (threads < 1 ? 1 : threads); ++t) {
            try {
                threads_.emplace_back([this] { drain(); });
            } catch (const std::exception&) {
                // std::system_error, or std::bad_alloc for the thread's state.
                if (t == 0) {
                    throw;
                }
                break;
            }
        }
    }
    task_queue(const task_queue&) = delete;
    task_queue& operator=(const task_queue&) = delete;
    ~task_queue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    // task must not throw.
    void post(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return tasks_.size() < limit_; });
        tasks_.push_back(std::move(task));
        lock.unlock();
        ready_.notify_one();
    }

private:
    void drain() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;  // closing, and nothing is left
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            room_.notify_one();
            task();
        }
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace talverno

#endif
