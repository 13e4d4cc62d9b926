#pragma once

#include <functional>

namespace vek::utils {

// A callable that is moved, never copied: what work handed to another thread travels in.
template<class Signature>
using MoveOnlyFunc = std::move_only_function<Signature>;

} // namespace vek::utils
