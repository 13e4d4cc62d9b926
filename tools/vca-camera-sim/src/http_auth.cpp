/*
 * Decides whether a request's credentials match the configured user, and builds the challenge sent
 * back when they do not. check() picks the scheme and passes Basic and Digest credentials to a
 * check of their own, which use the parsing, hashing and comparing helpers here. For Digest the
 * two public calls depend on each other: challenge() records every nonce it hands out, and
 * checkDigest() grants a request only for a recorded nonce whose count has grown. That shared
 * record has no lock, so calls must not overlap.
 */
#include "http_auth.h"

#include "text.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>

#include <cstdio>
#include <map>
#include <random>

namespace vca_sim::detail {
namespace {

// Bounds the memory spent on nonces: issuing the 1025th forgets the first, and a correct answer to
// that first one then gives staleNonce.
constexpr std::size_t kMaxNonces = 1024;

// Parses the auth-param list of a Digest header: key=token or key="quoted string".
std::map<std::string, std::string> parseAuthParams(std::string_view text)
{
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ','))
            ++i;
        const auto eq = text.find('=', i);
        if (eq == std::string_view::npos)
            break;
        std::string key(trim(text.substr(i, eq - i)));
        for (auto& c: key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"')
        {
            ++i;
            while (i < text.size() && text[i] != '"')
            {
                // The backslash is dropped and the character after it is taken literally, so an
                // escaped quote does not end the value.
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                value += text[i++];
            }
            // With no closing quote this leaves i one past the end, which the loop condition
            // treats as finished.
            ++i; // closing quote
        }
        else
        {
            const auto comma = text.find(',', i);
            value = std::string(
                trim(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
            i = comma == std::string_view::npos ? text.size() : comma;
        }
        // emplace keeps the first value of a repeated key and ignores later ones.
        params.emplace(std::move(key), std::move(value));
    }
    return params;
}

// A missing parameter reads as an empty string, the same as one that was sent empty.
std::string get(const std::map<std::string, std::string>& params, const char* key)
{
    const auto it = params.find(key);
    return it == params.end() ? std::string{} : it->second;
}

} // namespace

std::string md5Hex(std::string_view text)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(text.data(), static_cast<int>(text.size())), QCryptographicHash::Md5);
    return digest.toHex().toStdString();
}

std::string randomHex(std::size_t bytes)
{
    static thread_local std::random_device device;
    std::string out;
    // Room for two digits and the terminating null; 16 bytes thus become 32 characters.
    char hex[3];
    for (std::size_t i = 0; i < bytes; ++i)
    {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(device() & 0xFF));
        out += hex;
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // Differences gather in diff instead of ending the loop, so its length does not depend on
    // where the first mismatch lies. Unequal lengths already make the result false.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Authenticator::Authenticator(AuthScheme scheme, std::string user, std::string password, std::string realm):
    m_scheme(scheme),
    m_user(std::move(user)),
    m_password(std::move(password)),
    m_realm(std::move(realm)),
    m_opaque(randomHex(16))
{
}

Authenticator::Result Authenticator::check(
    std::string_view method, std::string_view target, std::string_view authorization)
{
    authorization = trim(authorization);
    switch (m_scheme)
    {
        case AuthScheme::none: return Result::granted;
        case AuthScheme::basic:
            if (!startsWithNoCase(authorization, "Basic "))
                return Result::denied;
            return checkBasic(trim(authorization.substr(6)));
        case AuthScheme::digest:
            if (!startsWithNoCase(authorization, "Digest "))
                return Result::denied;
            return checkDigest(method, target, authorization.substr(7));
    }
    return Result::denied;
}

Authenticator::Result Authenticator::checkBasic(std::string_view credentials) const
{
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray(credentials.data(), static_cast<int>(credentials.size())),
            QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return Result::denied;
    // Comparing the joined text needs no split at a colon, so the password may contain one.
    const std::string expected = m_user + ":" + m_password;
    return constantTimeEquals(decoded.decoded.toStdString(), expected) ? Result::granted : Result::denied;
}

Authenticator::Result Authenticator::checkDigest(
    std::string_view method, std::string_view target, std::string_view paramText)
{
    const auto params = parseAuthParams(paramText);
    const std::string algorithm = get(params, "algorithm");
    if (!algorithm.empty() && algorithm != "MD5" && algorithm != "md5")
        return Result::denied;
    // The uri must equal the whole request target, query included, because ha2 below is computed
    // from the target.
    if (get(params, "qop") != "auth" || get(params, "username") != m_user || get(params, "realm") != m_realm
        || get(params, "uri") != target)
    {
        return Result::denied;
    }
    const std::string nonce = get(params, "nonce");
    const std::string ncText = get(params, "nc");
    const std::string cnonce = get(params, "cnonce");
    if (nonce.empty() || cnonce.empty() || ncText.size() != 8)
        return Result::denied;
    // Eight hex digits fit easily in 64 bits, so this cannot overflow: "0000001a" becomes 1 * 16 +
    // 10 = 26.
    std::uint64_t nc = 0;
    for (char c: ncText)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return Result::denied;
        nc = nc * 16
            + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }

    const std::string ha1 = md5Hex(m_user + ":" + m_realm + ":" + m_password);
    const std::string ha2 = md5Hex(std::string(method) + ":" + std::string(target));
    // The count enters the hash as the text received, since the client hashed those same eight
    // characters.
    const std::string expected = md5Hex(ha1 + ":" + nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2);
    if (!constantTimeEquals(get(params, "response"), expected))
        return Result::denied;

    // Looked up only after the response proved right, so staleNonce is never given to a client
    // with a wrong password.
    const auto it = m_nonceCounts.find(nonce);
    if (it == m_nonceCounts.end())
        return Result::staleNonce;
    // A nonce count that does not grow is a replayed request.
    if (nc <= it->second)
        return Result::denied;
    // Counts start at 0, so the first accepted value is 1 or more. After 5, another 5 is denied
    // while 7 passes: gaps are allowed.
    it->second = nc;
    return Result::granted;
}

std::string Authenticator::challenge(bool stale)
{
    switch (m_scheme)
    {
        case AuthScheme::none: return {};
        case AuthScheme::basic: return "Basic realm=\"" + m_realm + "\"";
        case AuthScheme::digest: break;
    }
    const std::string nonce = randomHex(16);
    m_nonceCounts.emplace(nonce, 0);
    // The map and the queue must hold the same nonces; the queue adds the order of issue, which
    // tells which one to drop.
    m_nonceOrder.push_back(nonce);
    if (m_nonceOrder.size() > kMaxNonces)
    {
        m_nonceCounts.erase(m_nonceOrder.front());
        m_nonceOrder.pop_front();
    }
    return "Digest realm=\"" + m_realm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce + "\", opaque=\""
        + m_opaque + "\"" + (stale ? ", stale=true" : "");
}

} // namespace vca_sim::detail
