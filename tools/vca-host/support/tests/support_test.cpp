// The host-side helpers in memory: the owning pointer against a counting object, the
// identifier texts and the URL shown without its user information.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vca_host/ref.h>
#include <vca_host/shown_text.h>
#include <vca_host/support.h>

namespace vca_host {
namespace {

// Counts like the plugin's objects: one reference at creation, destroyed at zero.
class Counted: public vekpl::PluginInterface
{
public:
    explicit Counted(int* destroyed):
        m_destroyed(destroyed)
    {
    }
    ~Counted() override { ++*m_destroyed; }
    void* queryInterface(const vekpl::VEK_GUID& id) override
    {
        if (!(id == vekpl::IID_PluginInterface))
            return nullptr;
        addRef();
        return this;
    }
    int addRef() override { return ++m_count; }
    // Out of line, so that the compiler does not see a delete on paths where the count
    // stays above zero (g++ 12 would warn of a use after free).
    [[gnu::noinline]] int releaseRef() override
    {
        const int count = --m_count;
        if (count == 0)
            delete this;
        return count;
    }
    int count() const { return m_count; }

private:
    int m_count = 1;
    int* m_destroyed;
};

TEST(RefTest, HoldsExactlyOneReferenceThroughCopiesMovesAndResets)
{
    int destroyed = 0;
    auto* object = new Counted(&destroyed);
    {
        Ref<Counted> owner = adopt(object);
        EXPECT_EQ(object->count(), 1) << "adopt takes the creator's reference, adds none";
        {
            Ref<Counted> copy = owner;
            EXPECT_EQ(object->count(), 2);
            Ref<Counted> moved = std::move(copy);
            EXPECT_EQ(object->count(), 2) << "a move hands the reference on";
            EXPECT_EQ(copy, nullptr); // NOLINT(bugprone-use-after-move): a moved-from Ref is empty
            Ref<Counted> shared = Ref<Counted>::share(object);
            EXPECT_EQ(object->count(), 3);
            shared = moved; //< assigning over a holder gives its old reference back
            EXPECT_EQ(object->count(), 3);
        }
        EXPECT_EQ(object->count(), 1);
        const Ref<Counted>& same = owner;
        owner = same; //< self-assignment keeps the reference
        EXPECT_EQ(object->count(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1) << "the last holder released the object";

    auto* second = new Counted(&destroyed);
    Ref<Counted> holder = adopt(second);
    holder.reset();
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(holder);
    holder.reset(); //< an empty holder releases nothing
    EXPECT_EQ(destroyed, 2);
}

TEST(RefTest, QueryInterfaceAdoptsTheAddedReferenceOrGivesNull)
{
    int destroyed = 0;
    Ref<Counted> owner = adopt(new Counted(&destroyed));
    {
        const auto asRoot = queryInterface<vekpl::PluginInterface>(owner.get(), vekpl::IID_PluginInterface);
        ASSERT_TRUE(asRoot);
        EXPECT_EQ(owner->count(), 2);
        const auto other = queryInterface<vekpl::PluginInterface>(owner.get(), vekpl::VEK_GUID{});
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(owner->count(), 2) << "a refused query changes no count";
        EXPECT_EQ(queryInterface<vekpl::PluginInterface>(nullptr, vekpl::IID_PluginInterface), nullptr);
    }
    EXPECT_EQ(owner->count(), 1);
    owner.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(GuidTextTest, ReadsTheManifestFormsAndRefusesOthers)
{
    const vekpl::VEK_GUID motion = {
        {0xd1, 0x6b, 0x2c, 0xfb, 0x4d, 0xca, 0x40, 0x81, 0xac, 0xb9, 0xf4, 0xb4, 0x54, 0xc6, 0x87, 0x3f}};
    struct Case
    {
        const char* text;
        bool valid;
        const char* reason;
    };
    const Case cases[] = {
        {"d16b2cfb-4dca-4081-acb9-f4b454c6873f", true, "lower case"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F", true, "upper case, as in the manifest"},
        {"{d16b2cfb-4dca-4081-acb9-f4b454c6873f}", true, "braces"},
        {"", false, "empty"},
        {"motion", false, "a name"},
        {"d16b2cfb4dca4081acb9f4b454c6873f", false, "no dashes"},
        {"d16b2cfb-4dca-4081-acb9-f4b454c6873", false, "a digit short"},
        {"d16b2cfb-4dca-4081-acb9-f4b454c6873fa", false, "a digit too many"},
        {"d16b2cfb-4dca-4081-acb9-f4b454c6873g", false, "not a hexadecimal digit"},
        {"{d16b2cfb-4dca-4081-acb9-f4b454c6873f", false, "an unclosed brace"},
    };
    for (const Case& c: cases)
    {
        const auto guid = guidFromText(c.text);
        EXPECT_EQ(guid.has_value(), c.valid) << c.reason << ": " << c.text;
        if (guid)
        {
            EXPECT_TRUE(*guid == motion) << c.reason;
        }
    }

    EXPECT_EQ(guidToText(motion), "d16b2cfb-4dca-4081-acb9-f4b454c6873f");
    const auto null = guidFromText("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(null) << "the null identifier is a valid text";
    EXPECT_TRUE(*null == vekpl::VEK_GUID{});
    // Every byte value survives the way to text and back.
    vekpl::VEK_GUID all{};
    for (int i = 0; i < 16; ++i)
        all.bytes[i] = static_cast<unsigned char>(i * 17);
    const auto back = guidFromText(guidToText(all));
    ASSERT_TRUE(back) << guidToText(all);
    EXPECT_TRUE(*back == all) << guidToText(all);
}

TEST(UrlTextTest, ShowsTheUrlWithoutItsUserInformation)
{
    struct Case
    {
        const char* url;
        const char* shown;
        const char* reason;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "nothing to remove"},
        {"http://admin:secret@10.0.0.5:80/x", "http://10.0.0.5:80/x", "user and password"},
        {"http://admin@10.0.0.5", "http://10.0.0.5", "a user alone"},
        {"rtsp://u:p@10.0.0.5:8554/stream1", "rtsp://10.0.0.5:8554/stream1", "another scheme"},
        {"https://u:p%40ss@cam.local/onvif", "https://cam.local/onvif", "an escaped '@'"},
        {"http://u:p@ss@10.0.0.5/", "http://10.0.0.5/", "a raw '@' in the password"},
        {"http://10.0.0.5/a@b", "http://10.0.0.5/a@b", "an '@' in the path is no user"},
        {"http://10.0.0.5?q=a@b", "http://10.0.0.5?q=a@b", "an '@' in the query is no user"},
        {"u:p@10.0.0.5:80", "10.0.0.5:80", "no scheme"},
        {"", "", "empty"},
    };
    for (const Case& c: cases)
        EXPECT_EQ(withoutUserInfo(c.url), c.shown) << c.reason;
}

} // namespace
} // namespace vca_host

TEST(ShownTextTest, EscapesWhatSteersATerminalOrReordersTextAndKeepsTheRest)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string shown;
        std::string json; //< The text inside a JSON string, as jsonShownText leaves it.
    };
    const Case cases[] = {
        {"plain", "Motion Hall", "Motion Hall", "Motion Hall"},
        {"letters of other scripts", "Zone \xc3\x85 \xe6\x9d\xb1\xe9\x96\x80",
            "Zone \xc3\x85 \xe6\x9d\xb1\xe9\x96\x80", "Zone \xc3\x85 \xe6\x9d\xb1\xe9\x96\x80"},
        {"a tab stays", "a\tb", "a\tb", "a\tb"},
        {"clear screen and title", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07",
            "\\u001b[2J\\u001b]0;owned\\u0007"},
        {"line breaks", "one\ntwo\rthree", "one\\ntwo\\rthree", "one\\ntwo\\rthree"},
        {"DEL", "a\x7f", "a\\x7f", "a\\u007f"},
        {"C1 control (CSI)",
            "a\xc2\x9b"
            "31m",
            "a\\xc2\\x9b31m", "a\\u009b31m"},
        {"right-to-left override",
            "cam\xe2\x80\xae"
            "gpj.exe",
            "cam\\xe2\\x80\\xaegpj.exe", "cam\\u202egpj.exe"},
        {"left-to-right embedding",
            "\xe2\x80\xaa"
            "x",
            "\\xe2\\x80\\xaax", "\\u202ax"},
        {"isolates",
            "\xe2\x81\xa6"
            "a\xe2\x81\xa9",
            "\\xe2\\x81\\xa6a\\xe2\\x81\\xa9", "\\u2066a\\u2069"},
        {"right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f", "\\u200f"},
        {"line separator",
            "a\xe2\x80\xa8"
            "b",
            "a\\xe2\\x80\\xa8b", "a\\u2028b"},
        {"neighbours of the bidi controls stay", "\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\xaf\xe2\x81\xaa",
            "\xe2\x80\xaf\xe2\x81\xaa"},
        {"a byte that is not UTF-8",
            "a\xff"
            "b",
            "a\\xffb",
            "a\xff"
            "b"},
        {"a cut sequence", "a\xe2\x80", "a\\xe2\\x80", "a\xe2\x80"},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(vca_host::shownText(c.text), c.shown) << c.name;
        // JSON as QJson writes it has the ASCII controls escaped already.
        std::string written;
        for (const char ch: c.text)
        {
            const auto byte = static_cast<unsigned char>(ch);
            if (byte < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
            {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                written += escape;
            }
            else if (ch == '\n')
                written += "\\n";
            else if (ch == '\r')
                written += "\\r";
            else
                written += ch;
        }
        EXPECT_EQ(vca_host::jsonShownText(written), c.json) << c.name;
    }
}
