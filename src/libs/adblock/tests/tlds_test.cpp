/*
 * Checks how a host is cut down to its registered domain, and how the text form of the suffix tree
 * is parsed. The first tests go through the factory's object with the built-in data; the others
 * parse a tree themselves, from the built-in string or a short handwritten one, and query its
 * nodes directly.
 */
#include "adblock/tld_tree.h"
#include "adblock/tlds.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string registered(const std::string& host)
{
    // Static, so the object is fetched once, on the first call, and shared by the later ones.
    static auto tlds = zradb::tlds_factory::get_toplevel_domains();
    // A marker no lookup yields, which tells an answer set to empty from one never written.
    std::string out = "untouched";
    tlds->get_registered_domain(host, out);
    return out;
}

struct tld_case {
    const char* host;
    const char* expected; // "" = no registered domain
};

TEST(tlds, resolves_the_registered_domain)
{
    // Under kobe.jp any label is a suffix, so "y.x.kobe.jp" is kept whole, but city is an
    // exception and "x.y.city.kobe.jp" gives "city.kobe.jp". An unknown last label yields the last
    // two labels, as in "foo.zz"; upper-case "UK" is unknown too, hence "CO.UK".
    const tld_case cases[] = {
        {"a.example.com", "example.com"},
        {"example.co.uk", "example.co.uk"},
        {"co.uk", ""},
        {"x.bl.uk", "bl.uk"},
        {"bl.uk", "bl.uk"},
        {"a.b.c.ck", "b.c.ck"},
        {"c.ck", ""},
        {"www.ck", "www.ck"},
        {"x.y.city.kobe.jp", "city.kobe.jp"},
        {"city.kobe.jp", "city.kobe.jp"},
        {"x.kobe.jp", ""},
        {"y.x.kobe.jp", "y.x.kobe.jp"},
        {"edu.au", ""},
        {"x.edu.au", "x.edu.au"},
        {"uk.com", ""},
        {"com", ""},
        {"localhost", ""},
        {"a.b.foo.zz", "foo.zz"},
        {"192.168.1.10", "1.10"},
        {"a.example.com.", "example.com"},
        {".a.example.com", "example.com"},
        {"a..example.com", "example.com"},
        {"A.EXAMPLE.CO.UK", "CO.UK"},
        {"example.com:8080", "example.com:8080"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registered(c.host), c.expected) << c.host;
}

TEST(tlds, empty_host_leaves_the_answer_untouched)
{
    // Differs from "com", whose answer is overwritten with an empty string.
    EXPECT_EQ(registered(""), "untouched");
}

TEST(tlds, tree_has_the_documented_shape)
{
    auto root = zradb::readTldTree(zradb::tldString, zradb::tldStringLength);
    EXPECT_EQ(root->label, "root");
    const std::string head = "root(" + std::to_string(root->child_count) + ":ac(";
    // The child count written in the text must equal the count the parser stored.
    EXPECT_EQ(std::string(zradb::tldString, head.size()), head);
    const zradb::tldnode_el* kobe = zradb::findTldNode(zradb::findTldNode(root.get(), "jp"), "kobe");
    ASSERT_NE(kobe, nullptr);
    EXPECT_EQ(kobe->children[0]->label, "*");
    const zradb::tldnode_el* city = zradb::findTldNode(kobe, "city");
    ASSERT_NE(city, nullptr);
    EXPECT_EQ(city->label, "city");
    ASSERT_EQ(city->child_count, 1);
    // An exception is held as a child with the mark set and an empty label, not as a flag on city
    // itself.
    EXPECT_TRUE(city->children[0]->exception_mark);
    EXPECT_EQ(city->children[0]->label, "");
    // Any other label under kobe falls to the wildcard; the root has none.
    EXPECT_EQ(zradb::findTldNode(kobe, "nada")->label, "*");
    EXPECT_EQ(zradb::findTldNode(root.get(), "zz"), nullptr);
    // Internationalised labels are kept as UTF-8, so the punycode form is unknown.
    const zradb::tldnode_el* no = zradb::findTldNode(root.get(), "no");
    ASSERT_NE(no, nullptr);
    // The hex escape ends at "l" because that is no hex digit; a following letter from a to f
    // would be read as part of it.
    EXPECT_NE(zradb::findTldNode(no, "\xc3\xa5lesund"), nullptr);
    EXPECT_EQ(zradb::findTldNode(no, "xn--lesund-hua"), nullptr);
}

TEST(tlds, parses_a_small_tree_exactly_as_written)
{
    // Each count says how many children are read: root states 2, so ab and cd are taken and the
    // trailing ef is not.
    const std::string text = "root(2:ab(2:*,x(1:!)),cd(0:),ef)";
    auto root = zradb::readTldTree(text.c_str(), text.size());
    ASSERT_EQ(root->child_count, 2);
    EXPECT_EQ(root->children[0]->label, "ab");
    EXPECT_EQ(root->children[0]->child_count, 2);
    EXPECT_EQ(root->children[1]->label, "cd");
    EXPECT_EQ(root->children[1]->child_count, 0);
    // y falls to the wildcard, so "y.ab" is a suffix and needs one more label: "q.y.ab". x is an
    // exception, so "x.ab" is itself registered, and "y.ab" alone has no answer.
    EXPECT_EQ(*zradb::getRegisteredDomain("q.y.ab", root.get()), "q.y.ab");
    EXPECT_EQ(*zradb::getRegisteredDomain("q.x.ab", root.get()), "x.ab");
    EXPECT_FALSE(zradb::getRegisteredDomain("y.ab", root.get()).has_value());
    EXPECT_THROW(zradb::readTldTree(nullptr, 0), std::runtime_error);
}

} // namespace
