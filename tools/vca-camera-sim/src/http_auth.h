#pragma once

// Checks the Authorization header of a CGI request (none, Basic, or Digest RFC 7616 with MD5
// and qop=auth) and builds the challenge of a 401 answer. Used on one thread at a time.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vca_sim/camera_config.h"

namespace vca_sim::detail {

class Authenticator
{
public:
    enum class Result
    {
        granted,
        denied,
        staleNonce, //< Right credentials for a nonce this camera no longer knows.
    };

    Authenticator(AuthScheme scheme, std::string user, std::string password, std::string realm);

    Result check(std::string_view method, std::string_view target, std::string_view authorization);
    // The WWW-Authenticate value of a 401 answer; a Digest challenge carries a new nonce.
    std::string challenge(bool stale = false);

private:
    Result checkBasic(std::string_view credentials) const;
    Result checkDigest(std::string_view method, std::string_view target, std::string_view params);

    AuthScheme m_scheme;
    std::string m_user;
    std::string m_password;
    std::string m_realm;
    std::string m_opaque;
    // Issued nonces and the highest nonce count seen for each; the oldest are forgotten.
    std::unordered_map<std::string, std::uint64_t> m_nonceCounts;
    std::deque<std::string> m_nonceOrder;
};

std::string md5Hex(std::string_view text);
std::string randomHex(std::size_t bytes);
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace vca_sim::detail
