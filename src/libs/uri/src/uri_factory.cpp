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
// entry holding the same bytes gives the same result.
class parse_memo {
public:
    struct entry {
        std::string text;
        bool ok = false;
        bool whole = false; // the path, query and fragment are in `parsed` too
        uri parsed;         // its `text` is left empty
    };

    // Longer texts are parsed every time and not kept with the thread.
    static constexpr std::size_t longest = 2048;

    entry* find(std::string_view text, bool whole)
    {
        for (auto& e : entries_)
            if (e.text.size() == text.size() && (e.whole || !whole) && e.text == text)
                return &e;
        return nullptr;
    }

    // The entry to fill for `text`: its own host-only entry when it has one
    // (so it is not kept twice), else the oldest.
    entry& slot_for(std::string_view text)
    {
        for (auto& e : entries_)
            if (e.text == text)
                return e;
        entry& e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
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

void copy_parts(const uri& from, uri& to)
{
    to.scheme = from.scheme;
    to.username = from.username;
    to.host = from.host;
    to.port = from.port;
    to.path = from.path;
    to.query = from.query;
    to.ref = from.ref;
}

} // namespace

bool uri_factory::parse(std::string_view text, uri& out)
{
    const bool kept = text.size() <= parse_memo::longest;
    if (kept) {
        if (const auto* e = memo().find(text, true)) {
            if (!e->ok)
                return false;
            copy_parts(e->parsed, out);
            out.text.assign(text);
            return true;
        }
    }
    // One scratch buffer per thread: the canonical text is built there and
    // only copied into `out` once the URL is known to be valid.
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    const bool ok = detail::canonicalize(text, canon, parts);
    if (kept) {
        auto& e = memo().slot_for(text);
        e.text.assign(text);
        e.ok = ok;
        e.whole = true;
        if (ok) {
            store(e.parsed.scheme, canon, parts.scheme);
            store(e.parsed.username, canon, parts.username);
            store(e.parsed.host, canon, parts.host);
            store(e.parsed.port, canon, parts.port);
            store(e.parsed.path, canon, parts.path);
            store(e.parsed.query, canon, parts.query);
            store(e.parsed.ref, canon, parts.ref);
        }
    }
    if (!ok)
        return false;
    store(out.scheme, canon, parts.scheme);
    store(out.username, canon, parts.username);
    store(out.host, canon, parts.host);
    store(out.port, canon, parts.port);
    store(out.path, canon, parts.path);
    store(out.query, canon, parts.query);
    store(out.ref, canon, parts.ref);
    out.text.assign(text);
    return true;
}

bool uri_factory::parse_host(std::string_view text, std::string& host)
{
    const bool kept = text.size() <= parse_memo::longest;
    if (kept) {
        if (const auto* e = memo().find(text, false)) {
            if (!e->ok)
                return false;
            host = e->parsed.host;
            return true;
        }
    }
    thread_local std::string canon;
    detail::scratch_guard guard(canon);
    detail::url_parts parts;
    const bool ok = detail::canonicalize(text, canon, parts, true);
    if (kept) {
        auto& e = memo().slot_for(text);
        e.text.assign(text);
        e.ok = ok;
        e.whole = false;
        if (ok)
            store(e.parsed.host, canon, parts.host);
    }
    if (!ok)
        return false;
    store(host, canon, parts.host);
    return true;
}

} // namespace protocol
