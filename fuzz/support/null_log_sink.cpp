#include "null_log_sink.h"

#include <vek/utils/log.h>

namespace vca_fuzz {

namespace {

class NullSink: public vek::utils::log::Sink
{
public:
    void write(const vek::utils::log::Record& /*record*/) override {}
};

} // namespace

void composeLogLinesWithoutWriting()
{
    static NullSink sink;
    vek::utils::log::setSink(&sink);
    vek::utils::log::setMaxLevel(vek::utils::log::kLevelTrace);
    // Every line is composed and formatted, however many an input makes.
    vek::utils::log::setRateBound({0, 0, 0, 0});
}

} // namespace vca_fuzz
