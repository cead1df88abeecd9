/*
 * Checks how a request's URL, host, referer and content type are turned into the item that filters
 * are matched against. Most cases go through build, which fills an http_message by hand and
 * constructs the full item at once. The first tests pin the type flags, the party and document
 * answers and the lower-casing. The last one then uses the full item as the yardstick for the
 * deferred item, over a grid of URLs, referers and subdocument settings.
 */
#include "adblock/item.h"

#include <gtest/gtest.h>

namespace {

// Takes the host separately and does not parse it from the URL, so a test can hand in a host in
// mixed case or an empty one. The domain table is a function static, fetched on the first call and
// shared by later ones.
zradb::item build(const std::string& url, const std::string& host, const std::string& referer,
                  const std::string& content_type = "", bool subdocument_allowed = false)
{
    static auto tlds = zradb::tlds_factory::get_toplevel_domains();
    zradb::http_message m;
    m.url = url;
    m.host = host;
    m.referer = referer;
    m.content_type = content_type;
    m.subdocument_allowed = subdocument_allowed;
    return zradb::item_factory().construct(tlds, m);
}

TEST(item, type_flags_follow_the_bare_url)
{
    // The rows fix where the extension is looked for: the query is cut off first, so x.js?v=1.css
    // is a script while x?v=1.js is nothing. The comparison keeps case, so x.JS sets no flag, and
    // a bare ".js" is already long enough to count.
    struct row {
        const char* url;
        bool script, image, stylesheet, object;
    } rows[] = {
        {"http://a.test/x.js", true, false, false, false},
        {"http://a.test/x.js?v=1.css", true, false, false, false},
        {"http://a.test/x?v=1.js", false, false, false, false},
        {"http://a.test/x.JS", false, false, false, false},
        {"http://a.test/p.gif", false, true, false, false},
        {"http://a.test/p.png", false, true, false, false},
        {"http://a.test/p.jpg?x", false, true, false, false},
        {"http://a.test/p.bmp", false, true, false, false},
        {"http://a.test/s.css", false, false, true, false},
        {"http://a.test/f.swf", false, false, false, true},
        {".js", true, false, false, false},
    };
    for (const auto& r : rows) {
        auto it = build(r.url, "a.test", "");
        EXPECT_EQ(it.script, r.script) << r.url;
        EXPECT_EQ(it.image, r.image) << r.url;
        EXPECT_EQ(it.stylesheet, r.stylesheet) << r.url;
        EXPECT_EQ(it.object, r.object) << r.url;
        EXPECT_FALSE(it.object_subrequest) << r.url; // no referer
    }
    // X.JS fails the extension test because of its capitals, and the second URL has no extension,
    // so here the content type alone must set the flag.
    EXPECT_TRUE(build("http://a.test/X.JS", "a.test", "", "text/javascript").script);
    EXPECT_TRUE(build("http://a.test/x", "a.test", "", "image/png").image);
}

TEST(item, party_and_documents)
{
    // Without a referer: first party, never a subdocument, a document by extension.
    auto it = build("http://ads.other.test/f.html", "ads.other.test", "", "", true);
    EXPECT_FALSE(it.third_party);
    EXPECT_FALSE(it.subdocument);
    EXPECT_TRUE(it.document);

    // Same request as above, now with a referer on another site: third_party and subdocument turn
    // true and document turns false, although the .html extension is unchanged.
    it = build("http://ads.other.test/f.html", "ads.other.test", "http://www.site.test/page", "", true);
    EXPECT_TRUE(it.third_party);
    EXPECT_TRUE(it.subdocument);
    EXPECT_FALSE(it.document);
    EXPECT_EQ(it.referer_domain, "www.site.test");

    // As the request checks fill the view, a third-party page is never a subdocument.
    EXPECT_FALSE(build("http://ads.other.test/f.html", "ads.other.test", "http://site.test/").subdocument);

    it = build("http://cdn.site.test/f.swf", "cdn.site.test", "http://www.site.test/");
    EXPECT_FALSE(it.third_party);
    EXPECT_TRUE(it.object_subrequest);

    // A referer that does not parse: first party, no referer domain.
    it = build("http://ads.other.test/x", "ads.other.test", "http://[bad");
    EXPECT_FALSE(it.third_party);
    EXPECT_EQ(it.referer_domain, "");

    // The request host is folded before it is compared.
    EXPECT_FALSE(build("http://WWW.Site.TEST/x", "WWW.Site.TEST", "http://site.test/").third_party);

    // Public suffixes and single labels fall back to the last two labels.
    EXPECT_FALSE(build("http://x.co.uk/", "x.co.uk", "http://co.uk/").third_party);
    // Neither host has a second label to compare, so the whole names intranet and other are
    // compared and differ.
    EXPECT_TRUE(build("http://intranet/", "intranet", "http://other/").third_party);
    // The registrable domain decides, not the last two labels: both hosts reduce to example.co.uk.
    // In the next check example.co.uk meets other.co.uk, which would look like one party if only
    // co.uk were compared.
    EXPECT_FALSE(build("http://a.example.co.uk/", "a.example.co.uk", "http://b.example.co.uk/").third_party);
    EXPECT_TRUE(build("http://a.example.co.uk/", "a.example.co.uk", "http://b.other.co.uk/").third_party);
}

TEST(item, texts_are_lower_case)
{
    // The URL comes in with capitals and the stored texts are folded. Flags depend on the unfolded
    // text, so the order inside construct matters: folding first would make Banner.GIF an image
    // and break the last check.
    auto it = build("HTTP://Ads.Example.TEST/Banner.GIF", "ads.example.test", "http://Site.Test/");
    EXPECT_EQ(it.url, "http://ads.example.test/banner.gif");
    EXPECT_EQ(it.domain, "ads.example.test");
    EXPECT_EQ(it.referer_domain, "site.test");
    EXPECT_FALSE(it.image); // the type tests ran on the URL as received

    // Text that is no URL is still kept as the item's url, so patterns can be tried on it; only
    // the domain stays empty.
    it = build("not a url", "", "");
    EXPECT_EQ(it.url, "not a url");
    EXPECT_EQ(it.domain, "");
}

TEST(item, level2_domain)
{
    // This helper works on the text alone and knows no public suffixes: x.co.uk gives co.uk, not
    // x.co.uk. Names with one or two labels come back unchanged.
    zradb::item_factory f;
    EXPECT_EQ(f.parse_level2_domain("a.b.c"), "b.c");
    EXPECT_EQ(f.parse_level2_domain("b.c"), "b.c");
    EXPECT_EQ(f.parse_level2_domain("c"), "c");
    EXPECT_EQ(f.parse_level2_domain("co.uk"), "co.uk");
    EXPECT_EQ(f.parse_level2_domain("x.co.uk"), "co.uk");
}

} // namespace

namespace {

TEST(item, deferred_item_answers_as_the_full_one)
{
    auto tlds = zradb::tlds_factory::get_toplevel_domains();
    const char* urls[] = {"http://ads.other.test/f.html",
                          "HTTP://Ads.Example.TEST/Banner.GIF?x=1.js",
                          "http://cdn.site.test/f.swf",
                          "not a url",
                          "",
                          "http://x.co.uk/a.htm"};
    const char* referers[] = {"", "http://www.site.test/page", "http://[bad", "http://co.uk/",
                              "http://Site.Test/"};
    for (const char* url : urls)
        for (const char* referer : referers)
            for (bool allowed : {false, true}) {
                zradb::http_message m;
                m.url = url;
                m.referer = referer;
                m.subdocument_allowed = allowed;
                // The host comes from the URL here, unlike in build, so both items start from the
                // same parsed host even for the empty URL and for "not a url".
                m.host = zradb::item_factory().parse_domains(m).first;
                auto full = zradb::item_factory().construct(tlds, m);
                // The deferred item is given a plain pointer to the domain table, so tlds is held
                // outside the loops and outlives the getter calls below.
                auto deferred = zradb::item_factory().construct_deferred(tlds.get(), m);
                // url, script, image and object_subrequest are read as plain fields, so
                // construct_deferred must have set them already. The party, document and domain
                // answers are asked through getters instead.
                EXPECT_EQ(deferred.url, full.url);
                EXPECT_EQ(deferred.script, full.script);
                EXPECT_EQ(deferred.image, full.image);
                EXPECT_EQ(deferred.object_subrequest, full.object_subrequest);
                EXPECT_EQ(deferred.get_subdocument(), full.subdocument) << url << " " << referer;
                EXPECT_EQ(deferred.get_document(), full.document) << url << " " << referer;
                EXPECT_EQ(deferred.get_third_party(), full.third_party) << url << " " << referer;
                EXPECT_EQ(deferred.get_domain(), full.domain);
                EXPECT_EQ(deferred.get_referer_domain(), full.referer_domain);
            }
}

} // namespace
