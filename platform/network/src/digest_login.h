#pragma once

// What a client keeps of a server's Digest challenge once its credentials were accepted: the
// next requests to that server carry their Authorization at once, each with the next nonce
// count, instead of being challenged again. Private to the network library.

#include <cstdint>
#include <optional>

#include <QtCore/QByteArray>

namespace vek_http {

class DigestLogin
{
public:
    // From a WWW-Authenticate line that holds a Digest challenge, answered once (nonce count 1)
    // by the exchange that received it. Empty for anything it cannot answer exactly the same
    // way (an unknown algorithm, qop auth-int only, userhash) or that would not stay one
    // header line (quotes, backslashes or control characters in a value or the user name).
    static std::optional<DigestLogin> fromChallenge(
        const QByteArray& headerLine, const QByteArray& server, const QByteArray& userName);

    const QByteArray& server() const { return m_server; }

    // The value of the Authorization header of a GET of `uri` (the request target as sent),
    // with the next nonce count; empty when `uri` would not stay inside its quotes.
    QByteArray authorize(const QByteArray& uri, const QByteArray& userName, const QByteArray& password);

private:
    QByteArray m_server;
    QByteArray m_realm;
    QByteArray m_nonce;
    QByteArray m_opaque;
    QByteArray m_algorithm; //< As named by the server; empty when it named none.
    bool m_sha256 = false;
    bool m_session = false; //< "-sess": the first hash takes the nonce and cnonce.
    bool m_qopAuth = false; //< Else the response of RFC 2069, without qop.
    std::uint32_t m_nonceCount = 1; //< The count of the last request sent.
};

} // namespace vek_http
