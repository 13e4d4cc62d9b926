#include "null_log_sink.h"

#include <vek/utils/log.h>

namespace vca_fuzz {

namespace {

class NullSink: public vek::utils::log::Sink
{
public:
    void write(int /*level*/, std::string_view /*tag*/, std::string_view /*line*/,
        std::string_view /*formatted*/) override
    {
    }
};

} // namespace

void composeLogLinesWithoutWriting()
{
    static NullSink sink;
    vek::utils::log::setSink(&sink);
    vek::utils::log::setMaxLevel(vek::utils::log::kLevelTrace);
}

} // namespace vca_fuzz
