/*
 * Parses a server's Digest challenge and computes the Authorization values that answer it on later
 * GETs. `fromChallenge` splits the header line into parameters, keeps those the answer needs and
 * refuses a challenge it cannot reproduce. `authorize` then hashes them with the credentials,
 * which the caller passes in each time, since the object stores no password. Both depend on
 * `isPlain`, because values are put between quotes without escaping. The nonce count is the state
 * that changes from call to call, so one object must serve successive requests in order.
 */
#include "digest_login.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QList>
#include <QtCore/QRandomGenerator>

namespace vek_http {

namespace {

// A value fit to stand inside a quoted string of one header line as it is.
bool isPlain(const QByteArray& value)
{
    for (const char c: value)
    {
        // Where `char` is signed, the bytes of a UTF-8 name would be negative and fail the `<
        // 0x20` test; unsigned, 0xC3 passes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// The parameters of the Digest challenge in `value` (a WWW-Authenticate value): the
// comma-separated key=token or key="quoted" pairs after the "Digest" word, up to the next
// challenge. False when the value holds no Digest challenge.
bool digestParameters(const QByteArray& value, QList<QPair<QByteArray, QByteArray>>* parameters)
{
    int position = 0;
    bool inDigest = false;
    bool atChallengeStart = true;
    while (position < value.size())
    {
        while (position < value.size()
            && (value[position] == ' ' || value[position] == '\t' || value[position] == ','))
        {
            if (value[position] == ',')
                atChallengeStart = true;
            ++position;
        }
        if (position >= value.size())
            break;
        int end = position;
        while (end < value.size() && value[end] != '=' && value[end] != ' ' && value[end] != ',')
            ++end;
        const QByteArray token = value.mid(position, end - position);
        // `Digest nonce="c", Basic realm="b"` stops at `Basic`, so the realm of another scheme
        // never replaces one of Digest's.
        if (end >= value.size() || value[end] != '=')
        {
            // A word without "=": a scheme name, which begins a challenge.
            if (inDigest)
                return true;
            inDigest = atChallengeStart && token.toLower() == "digest";
            position = end;
            atChallengeStart = true;
            continue;
        }
        atChallengeStart = false;
        position = end + 1;
        QByteArray parameter;
        if (position < value.size() && value[position] == '"')
        {
            // Undoes backslash escapes and lets commas stand inside the quotes: `"auth,auth-int"`
            // stays one value. An escaped quote ends up bare in the result, which `isPlain` later
            // refuses.
            for (++position; position < value.size() && value[position] != '"'; ++position)
            {
                if (value[position] == '\\' && position + 1 < value.size())
                    ++position;
                parameter += value[position];
            }
            // Steps over the closing quote. If it is missing, this lands one past the end, which
            // the outer loop's bound tolerates.
            ++position;
        }
        else
        {
            int stop = position;
            while (stop < value.size() && value[stop] != ',' && value[stop] != ' ')
                ++stop;
            parameter = value.mid(position, stop - position);
            position = stop;
        }
        if (inDigest)
            parameters->append({token.toLower(), parameter});
    }
    // True even for a bare `Digest` without parameters; the caller's check for an empty nonce
    // refuses that.
    return inDigest;
}

} // namespace

std::optional<DigestLogin> DigestLogin::fromChallenge(
    const QByteArray& headerLine, const QByteArray& server, const QByteArray& userName)
{
    constexpr char kName[] = "www-authenticate:";
    if (!headerLine.toLower().startsWith(kName))
        return std::nullopt;
    QList<QPair<QByteArray, QByteArray>> parameters;
    // Cut from the original line, not the lowered copy, since nonce and realm are case-sensitive;
    // `sizeof` counts the terminating null, hence the -1.
    if (!digestParameters(headerLine.mid(static_cast<int>(sizeof(kName)) - 1).trimmed(), &parameters))
        return std::nullopt;

    DigestLogin login;
    login.m_server = server;
    bool qopGiven = false;
    // A repeated key overwrites the earlier value, except `qop`, whose options add up.
    for (const auto& [key, value]: parameters)
    {
        if (key == "realm")
            login.m_realm = value;
        else if (key == "nonce")
            login.m_nonce = value;
        else if (key == "opaque")
            login.m_opaque = value;
        else if (key == "algorithm")
            login.m_algorithm = value;
        else if (key == "userhash" && value.toLower() == "true")
            return std::nullopt;
        else if (key == "qop")
        {
            qopGiven = true;
            for (const QByteArray& option: value.split(','))
                login.m_qopAuth = login.m_qopAuth || option.trimmed().toLower() == "auth";
        }
    }
    // A challenge with no `qop` at all passes and gets the older response form.
    if (qopGiven && !login.m_qopAuth)
        return std::nullopt; //< auth-int alone.
    // Only the comparison uses upper case; `m_algorithm` keeps the server's spelling, to be sent
    // back as it came.
    const QByteArray algorithm = login.m_algorithm.toUpper();
    if (algorithm.isEmpty() || algorithm == "MD5" || algorithm == "MD5-SESS")
        login.m_sha256 = false;
    else if (algorithm == "SHA-256" || algorithm == "SHA-256-SESS")
        login.m_sha256 = true;
    else
        return std::nullopt;
    login.m_session = algorithm.endsWith("-SESS");
    if (login.m_nonce.isEmpty() || !isPlain(login.m_realm) || !isPlain(login.m_nonce)
        || !isPlain(login.m_opaque) || !isPlain(login.m_algorithm) || !isPlain(userName))
    {
        return std::nullopt;
    }
    return login;
}

QByteArray DigestLogin::authorize(
    const QByteArray& uri, const QByteArray& userName, const QByteArray& password)
{
    // Checked before the count moves, so a refused request uses up no nonce count. The user name
    // is tested again because it may differ from the one given to `fromChallenge`.
    if (!isPlain(uri) || !isPlain(userName))
        return {};
    // Gives lower-case hex text, not raw bytes: the outer hashes take the inner ones in that form.
    const auto hash = [this](const QByteArray& text)
    {
        return QCryptographicHash::hash(text, m_sha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Md5)
            .toHex();
    };
    // The count starts at 1 for the exchange that was challenged, so the first call here sends
    // `00000002`; the 25th sends `0000001a`.
    ++m_nonceCount;
    const QByteArray count = QByteArray::number(m_nonceCount, 16).rightJustified(8, '0');
    const QByteArray cnonce = QByteArray::number(QRandomGenerator::system()->generate64(), 16);

    QByteArray ha1 = hash(userName + ':' + m_realm + ':' + password);
    if (m_session)
        ha1 = hash(ha1 + ':' + m_nonce + ':' + cnonce);
    // The method is part of the hash, so the result fits a GET and no other request, and `uri`
    // must match the request target byte for byte.
    const QByteArray ha2 = hash("GET:" + uri);
    const QByteArray response = m_qopAuth
        ? hash(ha1 + ':' + m_nonce + ':' + count + ':' + cnonce + ":auth:" + ha2)
        : hash(ha1 + ':' + m_nonce + ':' + ha2);

    QByteArray header = "Digest username=\"" + userName + "\", realm=\"" + m_realm + "\", nonce=\"" + m_nonce
        + "\", uri=\"" + uri + "\", response=\"" + response + '"';
    if (!m_algorithm.isEmpty())
        header += ", algorithm=" + m_algorithm;
    if (!m_opaque.isEmpty())
        header += ", opaque=\"" + m_opaque + '"';
    // `count` and `cnonce` must be the very strings hashed above, or the server computes a
    // different response.
    if (m_qopAuth)
        header += ", qop=auth, nc=" + count + ", cnonce=\"" + cnonce + '"';
    return header;
}

} // namespace vek_http
