#include <vek_http/http_client.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include <vek/network/socket_globals.h>

#include "digest_login.h"

namespace vek_http {

namespace {

constexpr std::uint32_t kDefaultResponseReadTimeoutMs = 12000;
constexpr std::uint32_t kDefaultMessageBodyReadTimeoutMs = 5000;
constexpr std::uint32_t kDefaultExchangeTimeoutMs = 30000;
// Above this many unfetched body bytes the transfer is paused until the caller fetches them.
constexpr qsizetype kMaxBufferedBodyBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct EasyDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct HeaderListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct MultiDeleter
{
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

// Holds the network library's set-up for as long as the client lives, so that curl's global
// state is ready before the first handle whatever the caller did.
struct GlobalsGuard
{
    GlobalsGuard() { vek::network::SocketGlobals::init(); }
    ~GlobalsGuard() { vek::network::SocketGlobals::deinit(); }
    GlobalsGuard(const GlobalsGuard&) = delete;
    GlobalsGuard& operator=(const GlobalsGuard&) = delete;
};

int parseStatusCode(const QByteArray& statusLine)
{
    // "HTTP/1.1 200 OK": the code is the second blank-separated word.
    const QList<QByteArray> words = statusLine.simplified().split(' ');
    if (words.size() < 2)
        return 0;
    bool ok = false;
    const int code = words[1].toInt(&ok);
    return ok ? code : 0;
}

AuthSchemes schemeBit(AuthScheme scheme)
{
    return static_cast<AuthSchemes>(scheme);
}

// The schemes a WWW-Authenticate line names. Its value is a comma-separated list of challenges
// and their parameters; a challenge begins with a scheme name (a token without "="), and
// commas inside quoted parameter values separate nothing.
AuthSchemes schemesNamedBy(const QByteArray& headerLine)
{
    constexpr char kName[] = "www-authenticate:";
    if (!headerLine.toLower().startsWith(kName))
        return 0;
    AuthSchemes schemes = 0;
    const auto takeItem = [&schemes](const QByteArray& item)
    {
        const QByteArray word = item.trimmed().split(' ').value(0).toLower();
        if (word == "basic")
            schemes |= schemeBit(AuthScheme::basic);
        else if (word == "digest")
            schemes |= schemeBit(AuthScheme::digest);
    };
    QByteArray item;
    bool quoted = false;
    for (int i = static_cast<int>(sizeof(kName)) - 1; i < headerLine.size(); ++i)
    {
        const char c = headerLine[i];
        if (quoted && c == '\\' && i + 1 < headerLine.size())
        {
            item += headerLine[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            takeItem(std::exchange(item, QByteArray()));
        else
            item += c;
    }
    takeItem(item);
    return schemes;
}

TransferError errorOf(CURLcode result)
{
    switch (result)
    {
        case CURLE_OK: return TransferError::none;
        case CURLE_COULDNT_RESOLVE_HOST: return TransferError::unresolved;
        case CURLE_COULDNT_CONNECT: return TransferError::unreachable;
        case CURLE_OPERATION_TIMEDOUT: return TransferError::timedOut;
        case CURLE_URL_MALFORMAT: return TransferError::invalidUrl;
        default: return TransferError::broken;
    }
}

} // namespace

struct HttpClient::Impl
{
    // Where the head of the current exchange stands.
    enum class HeadState
    {
        none, //< No complete head yet, or only interim ones.
        challenged, //< A complete 401 head that curl may still answer with credentials.
        final, //< The head of the response that doGet reports.
    };

    GlobalsGuard globalsGuard; //< First: constructed before and destroyed after the handles.
    std::unique_ptr<CURLM, MultiDeleter> multi; //< Owns the connection cache between requests.
    // One per exchange: libcurl 7.88 reads freed memory when a head whose first header line is
    // folded follows a head with headers on the same easy handle (curl_easy_reset does not
    // help). The connections stay in the multi handle's cache, so keep-alive still works.
    // The request's own headers; declared first, so that they outlive the easy handle.
    std::unique_ptr<curl_slist, HeaderListDeleter> requestHeaders;
    std::unique_ptr<CURL, EasyDeleter> easy;

    std::uint32_t responseReadTimeoutMs = kDefaultResponseReadTimeoutMs;
    std::uint32_t messageBodyReadTimeoutMs = kDefaultMessageBodyReadTimeoutMs;
    std::uint32_t exchangeTimeoutMs = kDefaultExchangeTimeoutMs;
    QByteArray userName;
    QByteArray password;
    AuthSchemes allowedSchemes = kAnyAuthScheme;
    bool credentialsInUse = false; //< Whether curl may answer challenges of this exchange.
    // The server (host:port) whose last challenge asked for Basic alone: its next requests
    // carry Basic at once instead of being challenged again. Kept across exchanges, since each
    // has an easy handle of its own; empty once a challenge offers anything else.
    QByteArray basicOnlyServer;
    // The Digest challenge of a server that accepted the credentials: its next requests carry
    // their Authorization at once. Dropped when such a request is challenged.
    std::optional<DigestLogin> digestLogin;

    // State of the current exchange.
    bool attached = false; //< The easy handle is in the multi handle.
    bool transferEnded = true; //< Done, failed, timed out or abandoned.
    bool transferSucceeded = false; //< Ended as done, with the whole body received.
    bool paused = false;
    HeadState headState = HeadState::none;
    bool receivingHead = false;
    bool challengeOffered = false; //< The current head offers a scheme curl may answer.
    AuthSchemes offeredSchemes = 0; //< By every 401 head of the exchange.
    QByteArray digestChallenge; //< The last Digest challenge line of the exchange.
    TransferError error = TransferError::none;
    Clock::time_point exchangeDeadline;
    Response head;
    std::optional<Response> response;
    QByteArray body;

    Impl();
    ~Impl();

    // `authorization`: the Authorization value to send at once, or empty.
    bool beginExchange(const QByteArray& urlText, bool basicAtOnce, const QByteArray& authorization);
    void resetExchange();
    void detach();
    void fail(TransferError why);
    void perform();
    void poll(Clock::time_point deadline);
    void onHeaderLine(const QByteArray& line);
    size_t onBodyData(const char* data, size_t length);

    static size_t headerCallback(char* data, size_t size, size_t count, void* user);
    static size_t writeCallback(char* data, size_t size, size_t count, void* user);
};

HttpClient::Impl::Impl():
    multi(curl_multi_init())
{
    if (!multi)
        throw std::bad_alloc();
}

HttpClient::Impl::~Impl()
{
    detach();
}

// A fresh easy handle with every option of the request, added to the multi handle.
bool HttpClient::Impl::beginExchange(
    const QByteArray& urlText, bool basicAtOnce, const QByteArray& authorization)
{
    easy.reset(curl_easy_init());
    if (!easy)
        throw std::bad_alloc();
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Straight to the device: a proxy named in the host process's environment never sees
    // its requests or credentials.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Abandoning a transfer must not wait for a name lookup that is still running.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // Digest, more than one scheme, or Basic marked "only": curl sends no credentials until a
    // challenge names an allowed scheme, and prefers Digest. Plain Basic alone would go with
    // the first request, unasked.
    unsigned long auth = 0;
    if (allowedSchemes & schemeBit(AuthScheme::digest))
        auth |= CURLAUTH_DIGEST;
    if (allowedSchemes & schemeBit(AuthScheme::basic))
        auth |= auth ? CURLAUTH_BASIC : CURLAUTH_BASIC | CURLAUTH_ONLY;
    // Basic alone, not marked "only": curl sends it with the first request. Only to the server
    // that asked for it, and only while Basic is allowed.
    if (basicAtOnce && (allowedSchemes & schemeBit(AuthScheme::basic)))
        auth = CURLAUTH_BASIC;
    requestHeaders.reset();
    if (!authorization.isEmpty())
    {
        // curl answers no challenge of this exchange: a refused login comes back as the 401.
        auth = 0;
        requestHeaders.reset(curl_slist_append(nullptr, ("Authorization: " + authorization).constData()));
        if (!requestHeaders)
            throw std::bad_alloc();
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, requestHeaders.get());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, auth);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_URL, urlText.constData());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    credentialsInUse = auth != 0 && (!userName.isEmpty() || !password.isEmpty());
    curl_easy_setopt(handle, CURLOPT_USERNAME, credentialsInUse ? userName.constData() : nullptr);
    curl_easy_setopt(handle, CURLOPT_PASSWORD, credentialsInUse ? password.constData() : nullptr);

    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
        return false;
    attached = true;
    transferEnded = false;
    return true;
}

void HttpClient::Impl::resetExchange()
{
    detach();
    transferEnded = true;
    transferSucceeded = false;
    paused = false;
    headState = HeadState::none;
    receivingHead = false;
    challengeOffered = false;
    offeredSchemes = 0;
    digestChallenge.clear();
    error = TransferError::none;
    head = Response();
    response.reset();
    body.clear();
}

void HttpClient::Impl::fail(TransferError why)
{
    if (error == TransferError::none)
        error = why;
    detach();
}

// Removing an unfinished transfer makes curl close its connection rather than reuse it.
void HttpClient::Impl::detach()
{
    if (attached)
    {
        curl_multi_remove_handle(multi.get(), easy.get());
        attached = false;
    }
    transferEnded = true;
}

void HttpClient::Impl::perform()
{
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
    {
        fail(TransferError::broken);
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
    {
        if (message->msg != CURLMSG_DONE || message->easy_handle != easy.get())
            continue;
        transferSucceeded = message->data.result == CURLE_OK;
        // Ended well on a challenged head: curl did not answer it, so it is final. Ended in a
        // failure: the retry with credentials failed, and that failure is the exchange's.
        if (headState == HeadState::challenged && transferSucceeded)
            headState = HeadState::final;
        if (!transferSucceeded)
            error = errorOf(message->data.result);
        detach();
    }
}

void HttpClient::Impl::poll(Clock::time_point deadline)
{
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeoutMs = static_cast<int>(std::clamp<long long>(remaining, 0, INT_MAX));
    if (curl_multi_poll(multi.get(), nullptr, 0, timeoutMs, nullptr) != CURLM_OK)
        fail(TransferError::broken);
}

void HttpClient::Impl::onHeaderLine(const QByteArray& line)
{
    if (headState == HeadState::final)
        return; //< Trailers of a chunked body.

    if (line.startsWith("HTTP/"))
    {
        // A new head: whatever came before was interim or a challenge curl has answered.
        headState = HeadState::none;
        receivingHead = true;
        challengeOffered = false;
        head = Response();
        head.statusLine = line.trimmed();
        head.statusCode = parseStatusCode(head.statusLine);
        return;
    }
    if (!receivingHead)
        return;

    if (line == "\r\n" || line == "\n")
    {
        receivingHead = false;
        if (head.statusCode >= 100 && head.statusCode < 200)
            return; //< Interim response; the real one follows.
        const bool curlMayAnswer = head.statusCode == 401 && challengeOffered && credentialsInUse;
        headState = curlMayAnswer ? HeadState::challenged : HeadState::final;
        return;
    }

    head.headers.append(line);
    if (head.statusCode == 401)
    {
        const AuthSchemes schemes = schemesNamedBy(line);
        offeredSchemes |= schemes;
        if (schemes & schemeBit(AuthScheme::digest))
            digestChallenge = line;
        if (schemes & allowedSchemes)
            challengeOffered = true;
    }
}

size_t HttpClient::Impl::onBodyData(const char* data, size_t length)
{
    // curl discards the body of a challenge it answers: body data means this head is final.
    if (headState == HeadState::challenged)
        headState = HeadState::final;
    if (body.size() >= kMaxBufferedBodyBytes)
    {
        paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    body.append(data, static_cast<qsizetype>(length));
    return length;
}

size_t HttpClient::Impl::headerCallback(char* data, size_t size, size_t count, void* user)
{
    const size_t length = size * count;
    static_cast<Impl*>(user)->onHeaderLine(QByteArray(data, static_cast<qsizetype>(length)));
    return length;
}

size_t HttpClient::Impl::writeCallback(char* data, size_t size, size_t count, void* user)
{
    return static_cast<Impl*>(user)->onBodyData(data, size * count);
}

HttpClient::HttpClient():
    m_impl(std::make_unique<Impl>())
{
}

HttpClient::~HttpClient() = default;

void HttpClient::setResponseReadTimeoutMs(std::uint32_t milliseconds)
{
    m_impl->responseReadTimeoutMs = milliseconds;
}

void HttpClient::setMessageBodyReadTimeoutMs(std::uint32_t milliseconds)
{
    m_impl->messageBodyReadTimeoutMs = milliseconds;
}

void HttpClient::setUserName(const QString& userName)
{
    m_impl->userName = userName.toUtf8();
}

void HttpClient::setUserPassword(const QString& password)
{
    m_impl->password = password.toUtf8();
}

void HttpClient::setExchangeTimeoutMs(std::uint32_t milliseconds)
{
    m_impl->exchangeTimeoutMs = milliseconds;
}

void HttpClient::setAuthSchemes(AuthSchemes schemes)
{
    m_impl->allowedSchemes = schemes & kAnyAuthScheme;
}

bool HttpClient::doGet(const QUrl& url)
{
    Impl& d = *m_impl;
    d.resetExchange();
    d.easy.reset(); //< Whatever the last exchange left in it goes with it.
    if (url.host().isEmpty() || url.scheme() != QLatin1String("http"))
    {
        d.error = TransferError::invalidUrl;
        return false;
    }

    // Covers connecting, curl's authentication round trip and its silent retry of a reused
    // connection that had died; the exchange's total bound covers the body as well.
    const Clock::time_point start = Clock::now();
    d.exchangeDeadline = start + std::chrono::milliseconds(d.exchangeTimeoutMs);
    const Clock::time_point deadline =
        std::min(start + std::chrono::milliseconds(d.responseReadTimeoutMs), d.exchangeDeadline);

    const QByteArray server =
        url.host(QUrl::FullyEncoded).toLower().toUtf8() + ':' + QByteArray::number(url.port(80));
    bool basicAtOnce = !d.basicOnlyServer.isEmpty() && d.basicOnlyServer == server;
    // Percent-encoded form: nothing in the URL can reach the request line unescaped.
    const QByteArray urlText = url.toEncoded();
    const bool withCredentials = !d.userName.isEmpty() || !d.password.isEmpty();
    QByteArray authorization;
    if (!basicAtOnce && withCredentials && d.digestLogin && d.digestLogin->server() == server
        && (d.allowedSchemes & schemeBit(AuthScheme::digest)))
    {
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (!target.startsWith('/'))
            target.prepend('/');
        authorization = d.digestLogin->authorize(target, d.userName, d.password);
    }
    bool retried = false;

    if (!d.beginExchange(urlText, basicAtOnce, authorization))
    {
        d.error = TransferError::broken;
        return false;
    }
    for (;;)
    {
        d.perform();
        if (d.headState == Impl::HeadState::final)
        {
            const bool challenged = d.head.statusCode == 401;
            const bool basicOnly = d.offeredSchemes == schemeBit(AuthScheme::basic);
            if (basicOnly && d.credentialsInUse)
                d.basicOnlyServer = server;
            else if (d.offeredSchemes != 0)
                d.basicOnlyServer.clear();
            const bool digestOffered = (d.offeredSchemes & schemeBit(AuthScheme::digest)) != 0;
            if (!authorization.isEmpty() && challenged)
                d.digestLogin.reset(); //< A new nonce, or another login: learnt afresh below.
            else if (digestOffered && !challenged && d.credentialsInUse)
                d.digestLogin = DigestLogin::fromChallenge(d.digestChallenge, server, d.userName);
            else if (digestOffered)
                d.digestLogin.reset();
            // What was sent at once was not accepted: the request goes again, once, as a first
            // one would, within the same bounds.
            const bool sentAtOnce = basicAtOnce || !authorization.isEmpty();
            if (sentAtOnce && challenged && !retried && !(basicAtOnce && basicOnly))
            {
                retried = true;
                basicAtOnce = false;
                authorization.clear();
                d.resetExchange();
                d.easy.reset();
                if (!d.beginExchange(urlText, /*basicAtOnce*/ false, {}))
                {
                    d.error = TransferError::broken;
                    return false;
                }
                continue;
            }
            d.response = d.head;
            return true;
        }
        if (d.transferEnded || Clock::now() >= deadline)
        {
            const TransferError why = d.transferEnded
                ? (d.error == TransferError::none ? TransferError::broken : d.error)
                : TransferError::timedOut;
            const AuthSchemes offered = d.offeredSchemes;
            d.resetExchange();
            d.error = why;
            d.offeredSchemes = offered;
            return false;
        }
        d.poll(deadline);
    }
}

const Response* HttpClient::response() const
{
    return m_impl->response ? &*m_impl->response : nullptr;
}

bool HttpClient::eof() const
{
    const Impl& d = *m_impl;
    return !d.response || (d.transferEnded && d.body.isEmpty());
}

bool HttpClient::bodyComplete() const
{
    return m_impl->response && m_impl->transferSucceeded;
}

QByteArray HttpClient::fetchMessageBodyBuffer()
{
    Impl& d = *m_impl;
    if (!d.response)
        return {};

    if (!d.transferEnded && Clock::now() >= d.exchangeDeadline)
        d.fail(TransferError::timedOut); //< The exchange's total bound: the rest is not waited for.
    if (d.body.isEmpty() && !d.transferEnded)
    {
        const Clock::time_point deadline = std::min(
            Clock::now() + std::chrono::milliseconds(d.messageBodyReadTimeoutMs), d.exchangeDeadline);
        for (;;)
        {
            d.perform();
            if (!d.body.isEmpty() || d.transferEnded)
                break;
            if (Clock::now() >= deadline)
            {
                d.fail(TransferError::timedOut); //< The body stalled: give up on the rest.
                break;
            }
            d.poll(deadline);
        }
    }

    QByteArray piece = std::exchange(d.body, QByteArray());
    if (d.paused)
    {
        d.paused = false;
        // Hands curl's held-back data to the write callback at once; more follows on perform.
        if (!d.transferEnded && curl_easy_pause(d.easy.get(), CURLPAUSE_CONT) != CURLE_OK)
            d.fail(TransferError::broken);
    }
    return piece;
}

TransferError HttpClient::transferError() const
{
    return m_impl->error;
}

AuthSchemes HttpClient::offeredAuthSchemes() const
{
    return m_impl->offeredSchemes;
}

} // namespace vek_http
