#pragma once

// The one-shot promise and future with which one thread waits for work done on another.

#include <future>

namespace vek::utils {

template<class T>
using promise = std::promise<T>;

template<class T>
using future = std::future<T>;

} // namespace vek::utils
