#pragma once
// Waiting in tests for an event rather than for a time: one poll loop for every test.
#include <chrono>
#include <functional>

namespace tandrel::test {

// Polls `done` until it holds; false when `timeout` passes first. When this thread runs a Qt
// application object, its events and deferred deletions are served between polls, so queued
// signals arrive and objects released with deleteLater go.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tandrel::test
