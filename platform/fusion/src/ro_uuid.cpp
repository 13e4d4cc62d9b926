/*
 * Converts UUIDs between 16 bytes and text. Both fromString() overloads end in parse(), which
 * drops a pair of braces and turns digit pairs into bytes in text order; the writers build on
 * toSimpleStdString(), so either written form reads back to an equal value.
 */
#include <vek/fusion/ro_uuid.h>

#include <algorithm>

namespace vek {

namespace {

constexpr std::size_t kPlainLength = 36; //< 32 digits and 4 dashes.
constexpr std::size_t kDashPositions[] = {8, 13, 18, 23};
constexpr char kLowerHexDigits[] = "0123456789abcdef";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse(std::string_view text, RoUuid::Bytes* bytes)
{
    // Braces count only as a pair, 38 characters in all; a text with one brace has 37 and fails
    // the length check below.
    if (text.size() == kPlainLength + 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, kPlainLength);
    if (text.size() != kPlainLength)
        return false;

    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        if (std::find(std::begin(kDashPositions), std::end(kDashPositions), i) != std::end(kDashPositions))
        {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        // Two digits of one byte never straddle a dash: every group has an even length.
        const int high = hexValue(text[i]);
        // In range: the last pair starts at index 34. The digits 'd' and '1' give 13 << 4 | 1 =
        // 0xd1.
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*bytes)[byteIndex++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    return true;
}

} // namespace

RoUuid RoUuid::fromString(std::string_view text, bool* ok)
{
    // A failed parse may have filled some bytes already, so they are dropped for the null UUID.
    Bytes bytes{};
    const bool parsed = parse(text, &bytes);
    if (ok)
        *ok = parsed;
    return parsed ? RoUuid(bytes) : RoUuid();
}

RoUuid RoUuid::fromString(const QString& text, bool* ok)
{
    // Characters outside Latin-1 become '?', which no UUID contains.
    const QByteArray latin1 = text.toLatin1();
    return fromString(std::string_view(latin1.constData(), static_cast<std::size_t>(latin1.size())), ok);
}

bool RoUuid::isNull() const
{
    return std::all_of(m_bytes.begin(), m_bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string RoUuid::toSimpleStdString() const
{
    std::string text;
    text.reserve(kPlainLength);
    for (std::size_t i = 0; i < m_bytes.size(); ++i)
    {
        // Dashes after 4, 6, 8 and 10 bytes land at text positions 8, 13, 18 and 23, where parse()
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kLowerHexDigits[m_bytes[i] >> 4]);
        text.push_back(kLowerHexDigits[m_bytes[i] & 0xf]);
    }
    return text;
}

std::string RoUuid::toStdString() const
{
    return "{" + toSimpleStdString() + "}";
}

QString RoUuid::toString() const
{
    return QString::fromStdString(toStdString());
}

} // namespace vek
