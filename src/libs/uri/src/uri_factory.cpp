#include "uri/uri_factory.h"

#include "uri/detail/canonicalizer.h"

#include <array>

namespace protocol {

namespace {

void store(std::string& field, const std::string& canon, detail::component c)
{
    if (c.len > 0)
        field.assign(canon, c.begin, c.len);
    else
        field.clear();
}

// The last few texts this thread parsed and what came of them. One request
// has its URL and its Referer parsed by several checks (the host for one,
// the whole URL for another), and the requests of one page repeat the
// Referer: those parse once. The answer depends on the text alone, so an
// entry holding the same bytes gives the same result. Entries are whole
// parses, also for a host-only question: the path and query are a quarter
// of the work, and the request checks parse most of these texts whole
// later. Each entry is the canonicaliser's own output, so a miss costs no
// copy beyond the text.
class parse_memo {
public:
    struct entry {
        std::string text;
        bool ok = false;
        std::string canon;
        detail::url_parts parts;
    };

    // Longer texts are parsed every time and not kept with the thread.
    static constexpr std::size_t longest = 2048;

    // The entry of `text`, canonicalised into the oldest one when it is new.
    const entry& get(std::string_view text)
    {
        for (const auto& e : entries_)
            if (e.text.size() == text.size() && e.text == text)
                return e;
        entry& e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        e.text.assign(text);
        e.ok = detail::canonicalize(text, e.canon, e.parts);
        return e;
    }

private:
    std::array<entry, 4> entries_;
    std::size_t next_ = 0;
};

parse_memo& memo()
{
    thread_local parse_memo m;
    return m;
}

void store_all(uri& out, const std::string& canon, const detail::url_parts& parts, std::string_view text)
{
    store(out.scheme, canon, parts.scheme);
    store(out.username, canon, parts.username);
    store(out.host, canon, parts.host);
    store(out.port, canon, parts.port);
    store(out.path, canon, parts.path);
    store(out.query, canon, parts.query);
    store(out.ref, canon, parts.ref);
    out.text.assign(text);
}

} // namespace

bool uri_factory::parse(std::string_view text, uri& out)
{
    if (text.size() <= parse_memo::longest) {
        const auto& e = memo().get(text);
        if (!e.ok)
            return false;
        store_all(out, e.canon, e.parts, text);
        return true;
    }
    // One scratch buffer per thread: the canonical text is built there and
    // only copied into `out` once the URL is known to be valid.
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    if (!detail::canonicalize(text, canon, parts))
        return false;
    store_all(out, canon, parts, text);
    return true;
}

bool uri_factory::parse_host(std::string_view text, std::string& host)
{
    if (text.size() <= parse_memo::longest) {
        const auto& e = memo().get(text);
        if (!e.ok)
            return false;
        store(host, e.canon, e.parts.host);
        return true;
    }
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    if (!detail::canonicalize(text, canon, parts, true))
        return false;
    store(host, canon, parts.host);
    return true;
}

} // namespace protocol
