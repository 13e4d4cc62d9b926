// Qt 5.15's QJsonDocument::fromJson leaks when an object repeats a key whose first value is a
// container: the container of the value that loses is never freed. The manifest fuzz target
// suppresses leaks inside fromJson for that reason; this test shows the leak is still there
// (drop the suppression when it fails) and that the parse result itself is right.

#include <gtest/gtest.h>

#include <cstdlib>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VCA_HAVE_LSAN 1
// The leak report must show fromJson beneath Qt's frames, which have no frame pointers.
extern "C" const char* __asan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    return "fast_unwind_on_malloc=0";
}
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
#if defined(VCA_HAVE_LSAN)
    __lsan::ScopedDisabler leakShownBelow;
#endif
    EXPECT_EQ(parse(R"({"a": [1], "a": 2})").value("a").toInt(), 2);
    EXPECT_EQ(parse(R"({"a": 2, "a": [1]})").value("a").toArray().size(), 1);
}

#if defined(VCA_HAVE_LSAN)
void parseAndCheckForLeaks(const char* text)
{
    parse(text);
    // _Exit: no leak check at exit, which would end the child with its own status.
    std::_Exit(__lsan_do_recoverable_leak_check() == 0 ? 0 : 3);
}

TEST(QtJsonTest, RepeatedKeyWithContainerLeaksInsideFromJson)
{
    const auto leaked = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 3; };
    EXPECT_EXIT(parseAndCheckForLeaks(R"({"a": [1], "a": 2})"), leaked, "QJsonDocument::fromJson")
        << "Qt no longer leaks here: the manifest fuzz target's suppression can go";
    EXPECT_EXIT(parseAndCheckForLeaks(R"({"a": {"b": 1}, "a": 2})"), leaked, "QJsonDocument::fromJson");
    // The cases around it do not leak.
    EXPECT_EXIT(parseAndCheckForLeaks(R"({"a": 2, "a": [1]})"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parseAndCheckForLeaks(R"({"a": [], "a": 2})"), ::testing::ExitedWithCode(0), "");
}
#else
TEST(QtJsonTest, RepeatedKeyWithContainerLeaksInsideFromJson)
{
    GTEST_SKIP() << "shown in the AddressSanitizer tree, which has LeakSanitizer";
}
#endif

} // namespace
