#include "small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <exception>

namespace zelko_test {

namespace {

struct Job {
    std::function<void()> body;
    std::exception_ptr failure;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        job->body();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void run_on_small_stack(std::size_t bytes, std::function<void()> body) {
    Job job{std::move(body), nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    const int sized = pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    const int created = sized == 0 ? pthread_create(&thread, &attr, run_job, &job) : sized;
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0) << "no thread with a stack of " << bytes << " bytes: " << std::strerror(created);
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace zelko_test
