/*
 * Defines one QString function whose body never returns, so it needs no return value.
 */
#include <vek/fusion/serialization.h>

#include "standin.h"

VCA_STANDIN_MARKER(vek_fusion)

QString vek::fusion::flagsToString(api::Analytics::EventTypeFlags)
{
    vca_standin::calledInstead("libvek_fusion.so", "vek::fusion::flagsToString");
}
