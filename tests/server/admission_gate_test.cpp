// The server's admission, without sockets: who runs, who waits in line and in what order, who is turned
// away, and that a waiter whose client has gone leaves the line.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "admission_gate.h"

namespace {

using zelko::cli::serve::AdmissionGate;
using zelko::cli::serve::AdmissionPass;
using Outcome = AdmissionGate::Outcome;

// This polls without a timeout, so a condition that does not come true hangs the test instead of
// failing it. The tests use it to be certain a thread is in line before the next step.
void wait_until(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
}

TEST(AdmissionGate, AdmitsUpToItsWidthThenQueuesThenRefuses) {
    for (const std::size_t width : {1u, 2u, 4u}) {
        AdmissionGate gate(width, 2);
        std::vector<AdmissionPass> held(width);
        for (auto& pass : held) ASSERT_EQ(gate.enter(pass), Outcome::kAdmitted);
        EXPECT_EQ(gate.running(), width);

        std::vector<int> order;
        std::mutex order_mutex;
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i) {
            waiters.emplace_back([&, i] {
                AdmissionPass pass;
                if (gate.enter(pass) == Outcome::kAdmitted) {
                    // The pass outlives this lock and still holds the place while the index is
                    // recorded. The other waiter cannot get in before that, so `order` is the
                    // order of admission.
                    std::lock_guard<std::mutex> lock(order_mutex);
                    order.push_back(i);
                }
            });
            // The next thread starts only once this one is counted as waiting. Without that, the
            // two could join the line in either order and {0, 1} would prove nothing.
            wait_until([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); });
        }
        AdmissionPass refused;
        EXPECT_EQ(gate.enter(refused), Outcome::kFull);
        EXPECT_FALSE(refused);
        held[0].release();  // one place frees: the waiters pass one after another, oldest first
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1})) << "width " << width;
        // The waiters' passes ended with their threads, so only the untouched entries of `held`
        // still count: 3 of them at width 4.
        EXPECT_EQ(gate.running(), width - 1);
    }
}

TEST(AdmissionGate, NoQueueMeansRefusedWhenFull) {
    AdmissionGate gate(1, 0);
    AdmissionPass held, refused;
    ASSERT_EQ(gate.enter(held), Outcome::kAdmitted);
    EXPECT_EQ(gate.enter(refused), Outcome::kFull);
    held.release();
    EXPECT_EQ(gate.enter(refused), Outcome::kAdmitted);
}

TEST(AdmissionGate, AWaiterWhoseClientLeftLeavesTheLine) {
    AdmissionGate gate(1, 2);
    AdmissionPass held;
    ASSERT_EQ(gate.enter(held), Outcome::kAdmitted);
    std::atomic<bool> gone{false};
    std::atomic<int> first{-1}, second{-1};
    std::thread leaver([&] {
        AdmissionPass pass;
        // Nothing notifies the gate when `gone` changes, so `enter` has to ask the callable again
        // while it waits.
        first = static_cast<int>(gate.enter(pass, [&] { return gone.load(); }));
    });
    // The leaver is in line first, so it is the oldest waiter that goes and the stayer behind it
    // must still be served.
    wait_until([&] { return gate.waiting() == 1; });
    std::thread stayer([&] {
        AdmissionPass pass;
        second = static_cast<int>(gate.enter(pass, [] { return false; }));
    });
    wait_until([&] { return gate.waiting() == 2; });
    gone = true;
    leaver.join();
    EXPECT_EQ(first, static_cast<int>(Outcome::kCancelled));
    EXPECT_EQ(gate.waiting(), 1u);
    EXPECT_EQ(gate.running(), 1u);  // leaving the line takes nobody's place
    held.release();
    stayer.join();
    EXPECT_EQ(second, static_cast<int>(Outcome::kAdmitted));
    EXPECT_EQ(gate.running(), 0u);
}

TEST(AdmissionGate, ShutdownWakesWaitersAndRefusesNewcomers) {
    AdmissionGate gate(1, 4);
    AdmissionPass held;
    ASSERT_EQ(gate.enter(held), Outcome::kAdmitted);
    std::atomic<int> outcome{-1};
    std::thread waiter([&] {
        AdmissionPass pass;
        outcome = static_cast<int>(gate.enter(pass));
    });
    wait_until([&] { return gate.waiting() == 1; });
    gate.shutdown();
    waiter.join();
    EXPECT_EQ(outcome, static_cast<int>(Outcome::kShutdown));
    AdmissionPass late;
    EXPECT_EQ(gate.enter(late), Outcome::kShutdown);
    // A pass handed out before the shutdown still returns its place afterwards.
    held.release();
    EXPECT_EQ(gate.running(), 0u);
}

TEST(AdmissionGate, AMovedPassGivesItsPlaceBackOnce) {
    AdmissionGate gate(1, 0);
    AdmissionPass a;
    ASSERT_EQ(gate.enter(a), Outcome::kAdmitted);
    AdmissionPass b = std::move(a);
    // The move left `a` without a place, so this release must not lower the count.
    a.release();
    EXPECT_EQ(gate.running(), 1u);
    // Assigning an empty pass over `b` gives up the place `b` held.
    b = AdmissionPass();
    EXPECT_EQ(gate.running(), 0u);
}

}  // namespace
