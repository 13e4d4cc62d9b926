/*
 * Both init and deinit of the socket globals abort, so whichever of the two is reached first ends
 * the process.
 */
#include <vek/network/socket_globals.h>

#include "standin.h"

VCA_STANDIN_MARKER(vek_network)

void vek::network::SocketGlobals::init(int, const std::string&)
{
    vca_standin::calledInstead("libvek_network.so", "vek::network::SocketGlobals::init");
}

void vek::network::SocketGlobals::deinit()
{
    vca_standin::calledInstead("libvek_network.so", "vek::network::SocketGlobals::deinit");
}
