#pragma once

// What came of one exchange with a camera's parameter CGI, and what the exchanges with one
// camera learn about its login.

#include <atomic>
#include <functional>

namespace vek::vca {

// Why an exchange with the CGI gave no answer to use.
enum class CgiFailure
{
    none, //< Completed: status 200 and the whole body.
    noAddress, //< No camera address (or none a request can go to).
    unresolved, //< The camera's host name did not resolve.
    unreachable, //< The connection was refused or failed.
    timedOut, //< No head in time, a wait for body data or the exchange's total bound ran out.
    notHttp, //< The connection broke before a head, or the bytes are not an HTTP answer.
    status, //< Answered with a status other than 200 (CgiOutcome::status).
    basicRefused, //< A Basic login asked for by a camera that asked for Digest before: not answered.
    bodyTooLarge, //< The body outgrew the bound on an answer.
    cutShort, //< The body broke off before its end.
};

struct CgiOutcome
{
    CgiFailure failure = CgiFailure::none;
    int status = 0; //< The status of the answer; 0 when none arrived.
};

// What the controllers of one camera learn about its login, kept by whoever makes them for as
// long as it serves the camera: once the camera has asked for Digest, a later Basic request
// (which would carry the password readable to whoever answers on the address) is never answered.
class LoginHistory
{
public:
    // `onBasicRefused` is called, on the controller's thread, each time a Basic request is not
    // answered for that reason.
    explicit LoginHistory(std::function<void()> onBasicRefused = {});

    bool digestSeen() const { return m_digestSeen; }
    void noteDigest() { m_digestSeen = true; }
    void noteBasicRefused() const;

private:
    std::atomic<bool> m_digestSeen{false};
    std::function<void()> m_onBasicRefused;
};

} // namespace vek::vca
