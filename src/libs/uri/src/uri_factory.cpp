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

namespace {

// Hands `use` the canonical text of `text` and its parts, from the memo when
// the text is short enough to keep; false, without calling it, when `text`
// is no URL. `host_only` lets a long text's parse stop after the authority.
template <typename Use>
bool with_canonical(std::string_view text, bool host_only, Use use)
{
    if (text.size() <= parse_memo::longest) {
        const auto& e = memo().get(text);
        if (!e.ok)
            return false;
        use(e.canon, e.parts);
        return true;
    }
    // One scratch buffer per thread: the canonical text is built there and
    // only copied out once the URL is known to be valid.
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    if (!detail::canonicalize(text, canon, parts, host_only))
        return false;
    use(canon, parts);
    return true;
}

} // namespace

bool uri_factory::parse(std::string_view text, uri& out)
{
    return with_canonical(text, false, [&](const std::string& canon, const detail::url_parts& parts) {
        store_all(out, canon, parts, text);
    });
}

bool uri_factory::parse_host(std::string_view text, std::string& host)
{
    return with_canonical(text, true, [&](const std::string& canon, const detail::url_parts& parts) {
        store(host, canon, parts.host);
    });
}

} // namespace protocol
