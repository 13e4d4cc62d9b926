/*
 * Replaces one CommonEvent setter with an abort, so no event is ever changed here.
 */
#include <vek/sdk/metadata/common_event.h>

#include "standin.h"

VCA_STANDIN_MARKER(vek_sdk)

void vek::sdk::metadata::CommonEvent::setIsActive(bool)
{
    vca_standin::calledInstead("libvek_sdk.so", "vek::sdk::metadata::CommonEvent::setIsActive");
}
