// Qt 5.15's QJsonDocument::fromJson leaks when an object repeats a key whose first value is a
// container: the container of the value that loses is never freed. The manifest fuzz target
// suppresses leaks inside fromJson for that reason; this test measures the leak with the
// sanitizer allocator's byte count, which does not depend on what a leak checker happens to
// find on the stack. It reports, and does not fail, when Qt stops leaking: the suppression can
// then go.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(); // NOLINT(bugprone-reserved-identifier)
#define VCA_HAVE_ALLOCATOR_STATS 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

QJsonObject parse(const char* text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

TEST(QtJsonTest, RepeatedKeyKeepsTheLastValue)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler measuredBelow;
#endif
    EXPECT_EQ(parse(R"({"a": [1], "a": 2})").value("a").toInt(), 2);
    EXPECT_EQ(parse(R"({"a": 2, "a": [1]})").value("a").toArray().size(), 1);
    EXPECT_EQ(parse(R"({"a": {"b": 1}, "a": 2})").value("a").toInt(), 2);
}

#if defined(VCA_HAVE_ALLOCATOR_STATS)
// Bytes still allocated after one parse whose result has been destroyed.
std::size_t bytesLeftBy(const char* text)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler measuredHereNotAtExit;
#endif
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    parse(text);
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    return after > before ? after - before : 0;
}

TEST(QtJsonTest, RepeatedKeyWithContainerLeaksInsideFromJson)
{
    bytesLeftBy(R"({"warm": [1, {"up": 2}]})"); // Qt's one-time allocations

    // The measurement itself: parses that free everything leave nothing.
    if (bytesLeftBy(R"({"a": 2, "a": [1]})") != 0 || bytesLeftBy(R"({"a": [], "a": 2})") != 0)
        GTEST_SKIP() << "parses without a repeated container leave bytes behind: no verdict here";

    const std::size_t array = bytesLeftBy(R"({"a": [1], "a": 2})");
    const std::size_t object = bytesLeftBy(R"({"a": {"b": 1}, "a": 2})");
    if (array == 0 && object == 0) {
        GTEST_SKIP() << "Qt no longer leaks a repeated key's container: the manifest fuzz target's "
                        "suppression of leaks inside QJsonDocument::fromJson can go";
    }
    RecordProperty("leakedBytesArray", static_cast<int>(array));
    RecordProperty("leakedBytesObject", static_cast<int>(object));
    std::printf("Qt still leaks %zu and %zu bytes per parse here\n", array, object);
}
#else
TEST(QtJsonTest, RepeatedKeyWithContainerLeaksInsideFromJson)
{
    GTEST_SKIP() << "measured in the sanitizer trees, whose allocator counts its bytes";
}
#endif

} // namespace
