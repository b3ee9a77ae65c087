/*
 * Starts one thread with the requested stack size, hands it a pointer to the caller's function and
 * joins it before returning. Because of that join, `work` needs to live only as long as the call.
 */
#include "small_stack.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zelko_test {

namespace {

#ifdef _WIN32
DWORD WINAPI run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}
#else
void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}
#endif

}  // namespace

bool run_on_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    void* const argument = const_cast<std::function<void()>*>(&work);
#ifdef _WIN32
    // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size would set the initial commit, and the
    // reserved stack could stay at the executable's larger default.
    HANDLE thread = CreateThread(nullptr, stack_bytes, run_work, argument, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    // A size the system refuses short-circuits here, so no thread is created.
    const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, run_work, argument) == 0;
    pthread_attr_destroy(&attributes);
    if (started) pthread_join(thread, nullptr);
    return started;
#endif
}

}  // namespace zelko_test
