#pragma once

// A few I/O threads that many simulated cameras share, so that a farm of a thousand cameras
// needs no thread per camera. Each camera runs all its handlers on one of them.

#include <memory>

namespace vca_sim {

class IoThreads
{
public:
    explicit IoThreads(int count); //< At least one thread.
    ~IoThreads(); //< Stops and joins the threads; the cameras on them must be gone before.
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    int size() const;

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace vca_sim
