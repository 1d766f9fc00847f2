#pragma once
// Polls a condition that another thread makes true. The limit only bounds a failing test; a passing one
// returns as soon as the condition holds.

#include <chrono>
#include <thread>

template <typename Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
