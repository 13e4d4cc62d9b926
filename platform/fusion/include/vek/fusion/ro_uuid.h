#pragma once

// The UUID value type of the host libraries.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <QtCore/QString>

namespace vek {

class RoUuid
{
public:
    using Bytes = std::array<std::uint8_t, 16>;

    RoUuid() = default; //< The null UUID.
    explicit RoUuid(const Bytes& bytes):
        m_bytes(bytes)
    {
    }

    // 32 hexadecimal digits grouped 8-4-4-4-12, with or without enclosing braces, in either
    // letter case. Anything else gives the null UUID and, through `ok`, false.
    static RoUuid fromString(std::string_view text, bool* ok = nullptr);
    static RoUuid fromString(const QString& text, bool* ok = nullptr);

    bool isNull() const;
    const Bytes& bytes() const { return m_bytes; }

    // "{d16b2cfb-4dca-4081-acb9-f4b454c6873f}": lower case, in braces.
    std::string toStdString() const;
    QString toString() const;
    // "d16b2cfb-4dca-4081-acb9-f4b454c6873f": lower case, no braces.
    std::string toSimpleStdString() const;

    friend bool operator==(const RoUuid&, const RoUuid&) = default;
    friend auto operator<=>(const RoUuid&, const RoUuid&) = default;

private:
    Bytes m_bytes{};
};

} // namespace vek
