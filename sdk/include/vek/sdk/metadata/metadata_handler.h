#pragma once

#include <vek/sdk/common.h>
#include <vek/sdk/metadata/metadata_packet.h>

namespace vek::sdk::metadata {

// The host's receiver of metadata. Not reference-counted: the camera manager borrows it
// from startFetchingMetadata until its stop has returned.
class MetadataHandler
{
public:
    virtual ~MetadataHandler() = default;

    // Called on the camera manager's I/O thread. The packet's one reference passes to the
    // handler, which releases it when done.
    virtual void handleMetadata(Error error, MetadataPacket* packet) = 0;
};

} // namespace vek::sdk::metadata
