#pragma once

#include <chrono>
#include <functional>

namespace ov::test {

// Polls condition every 5 ms until it holds or limit passes; the result of the last poll.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace ov::test
