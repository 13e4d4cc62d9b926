/*
 * Takes one formatted log line apart into level, tag, thread, context and text. The parser goes
 * from left to right: it checks the stamp by its shape, then cuts each field off the front of
 * `rest`, so the steps must keep the order in which the fields stand in the line. A line that
 * lacks a required field gives nullopt; what is left at the end is the text.
 */
#include <vek/utils/log_line.h>

#include <vek/utils/log.h>

#include <array>
#include <charconv>
#include <utility>

namespace vek::utils::log {

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm "
constexpr std::size_t kStampLength = 24;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool hasStamp(std::string_view line)
{
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd ";
    if (line.size() < kShape.size())
        return false;
    for (std::size_t i = 0; i < kShape.size(); ++i)
    {
        // Only the shape counts, not the calendar: "9999-99-99 99:99:99.999 " passes.
        if (kShape[i] == 'd' ? !isDigit(line[i]) : line[i] != kShape[i])
            return false;
    }
    return true;
}

} // namespace

std::optional<LineFields> parseFormattedLine(std::string_view line)
{
    if (line.size() <= kStampLength || !hasStamp(line))
        return std::nullopt;
    std::string_view rest = line.substr(kStampLength);
    // The level: a word or a number, padded with blanks.
    const std::size_t levelEnd = rest.find(' ');
    if (levelEnd == 0 || levelEnd == std::string_view::npos)
        return std::nullopt;
    LineFields result;
    const std::optional<int> level = levelFromText(rest.substr(0, levelEnd));
    if (!level)
        return std::nullopt;
    result.level = *level;
    const std::size_t tagStart = rest.find_first_not_of(' ', levelEnd);
    if (tagStart == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(tagStart);
    // The first " [" ends the tag, so a tag may hold blanks but not that pair.
    const std::size_t tagEnd = rest.find(" [");
    if (tagEnd == 0 || tagEnd == std::string_view::npos)
        return std::nullopt;
    result.tag = rest.substr(0, tagEnd);
    rest.remove_prefix(tagEnd + 2);
    // Stops at the first character that cannot belong to the number: "3] x" gives 3 and leaves "]
    // x".
    const auto [threadEnd, threadError] =
        std::from_chars(rest.data(), rest.data() + rest.size(), result.thread);
    if (threadError != std::errc() || threadEnd == rest.data())
        return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(threadEnd - rest.data()));
    if (!rest.starts_with("] "))
        return std::nullopt;
    rest.remove_prefix(2);
    // A context is in brackets; it may hold brackets itself ("[::1]:80"), never "] ". Empty
    // brackets stand before a text that starts with a bracket when there is no context.
    if (rest.starts_with('['))
    {
        // Without a closing "] " the bracket belongs to the text, as in a text of just "[".
        const std::size_t contextEnd = rest.find("] ");
        if (contextEnd != std::string_view::npos)
        {
            result.context = rest.substr(1, contextEnd - 1);
            rest.remove_prefix(contextEnd + 2);
        }
    }
    result.text = rest;
    return result;
}

} // namespace vek::utils::log
