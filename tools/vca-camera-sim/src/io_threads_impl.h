#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vca_sim/io_threads.h"

namespace vca_sim {

struct IoThreads::Impl
{
    struct Thread
    {
        asio::io_context io{1}; //< One thread runs it, so its handlers need no lock among them.
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Thread>> threads;
    std::atomic<unsigned> next{0};

    // The thread of the next camera, in turn.
    Thread& pick() { return *threads[next++ % threads.size()]; }
};

} // namespace vca_sim
