#include <vek/network/socket_globals.h>

#include <mutex>

#include <curl/curl.h>

namespace vek::network {

namespace {

struct GlobalsState
{
    std::mutex mutex;
    int initCount = 0;
    bool curlInitialized = false;
};

GlobalsState& globalsState()
{
    static GlobalsState state;
    return state;
}

} // namespace

// The flags and the custom text are accepted for callers' sake; nothing here needs them.
void SocketGlobals::init(int /*initializationFlags*/, const std::string& /*customInit*/)
{
    GlobalsState& state = globalsState();
    const std::lock_guard lock(state.mutex);
    ++state.initCount;
    // Retried by later inits should it ever fail; curl then also initializes itself lazily.
    if (!state.curlInitialized)
        state.curlInitialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

void SocketGlobals::deinit()
{
    GlobalsState& state = globalsState();
    const std::lock_guard lock(state.mutex);
    if (state.initCount == 0)
        return; //< An unmatched deinit must not tear down what other users still rely on.
    if (--state.initCount > 0)
        return;
    if (state.curlInitialized)
    {
        curl_global_cleanup();
        state.curlInitialized = false;
    }
}

} // namespace vek::network
