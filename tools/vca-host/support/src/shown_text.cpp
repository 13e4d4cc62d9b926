#include <vca_host/shown_text.h>

#include <cstdint>
#include <cstdio>

namespace vca_host {

namespace {

// The length of the well-formed UTF-8 sequence at the head of `text`, or 0.
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
    const unsigned char first = byte(0);
    if (first < 0x80)
        return 1;
    if (first >= 0xc2 && first <= 0xdf)
        return continuation(1) ? 2 : 0;
    if (first >= 0xe0 && first <= 0xef)
    {
        if (!continuation(1) || !continuation(2))
            return 0;
        if ((first == 0xe0 && byte(1) < 0xa0) || (first == 0xed && byte(1) >= 0xa0))
            return 0; //< Overlong, or a surrogate.
        return 3;
    }
    if (first >= 0xf0 && first <= 0xf4)
    {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if ((first == 0xf0 && byte(1) < 0x90) || (first == 0xf4 && byte(1) >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

std::uint32_t codePoint(std::string_view sequence)
{
    const auto byte = [&](std::size_t i)
    { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size())
    {
        case 1: return byte(0);
        case 2: return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
        case 3: return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
        default:
            return (byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
    }
}

// Whether the character steers a terminal or the order of the text around it.
bool isHidden(std::uint32_t c)
{
    return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || c == 0x2028
        || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string shownText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    while (!text.empty())
    {
        const std::size_t length = sequenceLength(text);
        if (length > 0 && !isHidden(codePoint(text.substr(0, length))))
        {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        // A hidden character is escaped whole, a byte that is not UTF-8 alone.
        for (const char c: text.substr(0, length > 0 ? length : 1))
        {
            if (c == '\n')
                out.append("\\n");
            else if (c == '\r')
                out.append("\\r");
            else
            {
                const auto byte = static_cast<unsigned char>(c);
                out.append("\\x");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xf]);
            }
        }
        text.remove_prefix(length > 0 ? length : 1);
    }
    return out;
}

std::string jsonShownText(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    while (!json.empty())
    {
        const std::size_t length = sequenceLength(json);
        const std::size_t taken = length > 0 ? length : 1;
        if (length > 0 && isHidden(codePoint(json.substr(0, length))))
        {
            char escape[8];
            std::snprintf(
                escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint(json.substr(0, length))));
            out.append(escape);
        }
        else
        {
            // A byte that is not UTF-8 cannot be in a document QJson wrote; kept as it is.
            out.append(json.substr(0, taken));
        }
        json.remove_prefix(taken);
    }
    return out;
}

} // namespace vca_host
