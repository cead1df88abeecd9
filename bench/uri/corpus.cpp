/*
 * Builds a reproducible list of URLs by putting together random picks from small tables of hosts,
 * path words, extensions and parameter names. A single seeded random engine feeds every choice,
 * and make_corpus draws a number per entry to select one of six URL shapes, each built by its own
 * generator method. Those methods append scheme, host, path and query to one string in that order.
 * Because all draws come from the same sequence, adding, removing or reordering a draw, or
 * changing the size of a table, changes the URLs that follow.
 */
#include "corpus.h"

#include <array>
#include <cstdint>
#include <random>
#include <string_view>

namespace bench_uri {

namespace {

// Two entries contain upper-case letters, so the parsers also meet hosts whose case is not
// normalized.
constexpr std::array<std::string_view, 24> domains = {
    "www.example.com",         "cdn.static-assets.net",      "news.bbc-mirror.co.uk",
    "api.shop.example.org",    "img1.photos.example.de",     "login.portal.example.fr",
    "ads.tracker-network.io",  "video.streaming.example.tv", "M.Facebook-Like.COM",
    "docs.internal.corp",      "a.b.c.d.deep.example.net",   "search.engine.example",
    "wiki.example.org",        "mail.example.com",           "fonts.example-cdn.com",
    "s3.amazonaws.example",    "update.vendor.example",      "telemetry.example.net",
    "www.shop-online.example", "forum.example.ru",           "blog.example.jp",
    "static.example.cn",       "maps.example.com",           "WWW.UPPER.EXAMPLE",
};

// Some literals are split because a hex escape runs on through every hex digit that follows:
// without the break, the c of "cher" would be read as part of \xbc. Beside raw UTF-8 the table has
// one host already in punycode and one percent-encoded.
constexpr std::array<std::string_view, 10> idn_hosts = {
    "b\xc3\xbc"
    "cher.example",                                                      // bücher
    "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", // пример.рф
    "m\xc3\xbcnchen.de",
    "\xe4\xbe\x8b\xe3\x81\x88.jp", // 例え.jp
    "xn--nxasmq6b.com",
    "caf\xc3\xa9.example.fr",
    "www.\xc3\xa5r.no",
    "stra\xc3\x9f"
    "e.example.de",
    "\xce\xb5\xce\xbb.example", // ελ
    "ex%C3%A4mple.com",
};

constexpr std::array<std::string_view, 20> words = {
    "index",   "images", "static",   "js",       "css",   "api",   "v1",    "v2",    "users",  "search",
    "article", "2024",   "products", "category", "media", "thumb", "watch", "embed", "assets", "en-us",
};

constexpr std::array<std::string_view, 10> extensions = {
    ".html", ".js", ".css", ".png", ".jpg", ".gif", ".json", ".php", "", "/",
};

constexpr std::array<std::string_view, 12> params = {
    "utm_source", "utm_medium", "utm_campaign", "q",    "id",       "session",
    "ref",        "lang",       "page",         "sort", "callback", "fbclid",
};

// The brackets are part of each entry, so a port can be appended directly.
constexpr std::array<std::string_view, 8> ipv6_hosts = {
    "[2001:db8::1]",
    "[2001:0db8:0000:0000:0000:ff00:0042:8329]",
    "[::1]",
    "[fe80::1:2:3:4]",
    "[::ffff:192.168.1.10]",
    "[2a00:1450:4001:81c::200e]",
    "[2001:DB8:0:0:8:800:200C:417A]",
    "[0:0:0:0:0:0:0:0]",
};

class generator {
public:
    explicit generator(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, both included. n must be at least 1, since 0 would wrap around to the
    // largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // chance(70) is true for the draws 0 to 69 out of 0 to 99.
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    // Appends one to max_segments words, then an ending, such as /js/v1/users.html.
    void path(std::string& u, std::size_t max_segments)
    {
        std::size_t segments = 1 + pick(max_segments);
        for (std::size_t i = 0; i < segments; ++i) {
            u += '/';
            u += words[pick(words.size())];
        }
        u += extensions[pick(extensions.size())];
    }

    // The 64 characters are all allowed unescaped in a URL, so generated values never bring in
    // escapes or delimiters by accident.
    void token(std::string& u, std::size_t len)
    {
        static constexpr std::string_view chars =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        for (std::size_t i = 0; i < len; ++i)
            u += chars[pick(chars.size())];
    }

    // The first pair opens with ?, the others with &. Values have 1 to value_len characters, and a
    // name may occur more than once.
    void query(std::string& u, std::size_t pairs, std::size_t value_len)
    {
        for (std::size_t i = 0; i < pairs; ++i) {
            u += i == 0 ? '?' : '&';
            u += params[pick(params.size())];
            u += '=';
            token(u, 1 + pick(value_len));
        }
    }

    std::string plain()
    {
        std::string u = chance(70) ? "https://" : "http://";
        u += domains[pick(domains.size())];
        path(u, 5);
        if (chance(40))
            query(u, 1 + pick(3), 12);
        return u;
    }

    std::string long_query()
    {
        std::string u = "https://";
        u += domains[pick(domains.size())];
        path(u, 3);
        // 8 to 27 pairs with values of up to 40 characters: with the longest name, 12 characters,
        // the query can reach 27 times 54, or 1,458 characters.
        query(u, 8 + pick(20), 40);
        if (chance(20))
            u += "#section-2";
        return u;
    }

    std::string escaped()
    {
        std::string u = "http://";
        u += domains[pick(domains.size())];
        // Mixes escapes that normalization treats differently: %7E stands for a plain ~ and can be
        // decoded, while %2F has to stay apart from a real path separator.
        u += "/search/caf%C3%A9%20au%20lait/%7Euser/a%2Fb";
        // Adds one further difficulty, each equally likely: dot segments, raw characters that need
        // escaping, raw UTF-8 or backslashes.
        switch (pick(4)) {
        case 0:
            u += "/x/../y/./z";
            break;
        case 1:
            u += "/with space/and\"quote";
            break;
        case 2:
            u += "/\xc3\xa4\xc3\xb6\xc3\xbc";
            break; // raw UTF-8
        default:
            u += "\\back\\slash";
            break;
        }
        u += "?q=%E2%82%AC+100&x=a b&y=<tag>";
        return u;
    }

    std::string ip_host()
    {
        std::string u = chance(50) ? "http://" : "https://";
        if (chance(50)) {
            u += std::to_string(1 + pick(223)) + "." + std::to_string(pick(256)) + "." +
                 std::to_string(pick(256)) + "." + std::to_string(1 + pick(254));
        } else {
            u += ipv6_hosts[pick(ipv6_hosts.size())];
        }
        // The port is drawn without regard to the scheme, so 80 turns up both as the default of
        // http and as an explicit port of https. Other ports run from 1024 to 61023.
        if (chance(60))
            u += ":" + std::to_string(chance(30) ? 80 : 1024 + pick(60000));
        path(u, 3);
        return u;
    }

    std::string idn()
    {
        std::string u = "https://";
        u += idn_hosts[pick(idn_hosts.size())];
        path(u, 3);
        if (chance(50))
            query(u, 2, 10);
        return u;
    }

    std::string misc()
    {
        // Fixed shapes for rare cases: upper-case scheme with user info, other schemes, a default
        // port spelled out, a hexadecimal IPv4 part, and dot segments that reduce
        // /a/b/../../c/./d.html to /c/d.html.
        switch (pick(6)) {
        case 0:
            return "HTTP://User:Secret@" + std::string(domains[pick(domains.size())]) + ":8080/admin/";
        case 1:
            return "ftp://ftp.example.org/pub/file.tar.gz";
        case 2:
            return "ws://chat.example.com:80/socket?token=abc";
        case 3:
            return "https://" + std::string(domains[pick(domains.size())]) + ":443/login#top";
        case 4:
            return "http://0x7f.0.0.1:3128/cache";
        default:
            return "http://" + std::string(domains[pick(domains.size())]) + "/a/b/../../c/./d.html";
        }
    }

private:
    std::mt19937 rng_;
};

} // namespace

std::vector<std::string> make_corpus(std::size_t count)
{
    generator g(20240917);
    std::vector<std::string> corpus;
    corpus.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t kind = g.pick(100);
        // The limits are cumulative, giving shares of 50, 15, 10, 10, 8 and 7 percent.
        if (kind < 50)
            corpus.push_back(g.plain());
        else if (kind < 65)
            corpus.push_back(g.long_query());
        else if (kind < 75)
            corpus.push_back(g.escaped());
        else if (kind < 85)
            corpus.push_back(g.ip_host());
        else if (kind < 93)
            corpus.push_back(g.idn());
        else
            corpus.push_back(g.misc());
    }
    return corpus;
}

} // namespace bench_uri
