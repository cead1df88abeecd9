/*
 * Appends a provider's suffix to search URLs that belong to it. The loader reads one sub-folder
 * per provider into a queue, and the engine's constructor empties that queue into its own list.
 * For each request the engine compares the host, then the path and query, and on the first
 * provider that fits both it changes the caller's URL and returns the provider's name.
 */
#include "lists/safe_search.h"

#include "uri/ascii_case.h"
#include "uri/uri.h"
#include "uri/uri_factory.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace adult::safe_search {

namespace {

std::string lower(std::string text)
{
    protocol::lower_ascii(text);
    return text;
}

} // namespace

// Gives one value per line, with blanks trimmed and everything from '#' on dropped: "  a.b # note"
// becomes "a.b". Lines with nothing left are skipped, so no returned value is empty, and the set
// sorts them and removes duplicates.
std::set<std::string> loader::load(const fs::path& provider, const std::string& file_name)
{
    if (file_name.empty() || !fs::exists(provider)) {
        throw std::runtime_error("zrpc::safe_search::load - cannot load search provider");
    }
    const fs::path path = provider / file_name;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error("zrpc::safe_search::load - cannot open file " + path.string());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    static constexpr std::string_view blanks = " \t\n\v\f\r";
    std::set<std::string> values;
    std::size_t start = 0;
    // The "<=" gives a last line without a line feed its turn like the others. After a final line
    // feed it adds one empty round, which stores nothing.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        std::erase(line, '\r');
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        const auto first = line.find_first_not_of(blanks);
        if (first != std::string::npos) {
            const auto last = line.find_last_not_of(blanks);
            values.insert(line.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return values;
}

loader::loader(const fs::path& folder)
{
    if (folder.empty()) {
        throw std::runtime_error("zrpc::safe_search::loader - folder name is empty");
    }
    if (!fs::exists(folder)) {
        throw std::runtime_error("zrpc::safe_search::loader - folder " + folder.string() +
                                 " does not exist or is not accessible");
    }
    std::vector<fs::path> providers;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (fs::is_directory(entry.path())) {
            providers.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order. Sorting by name fixes which provider wins when
    // several fit the same request.
    std::sort(providers.begin(), providers.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });

    for (const auto& provider : providers) {
        element e;
        e.name = provider.filename().string();
        e.folder = provider;
        // Host names carry no case, so patterns and hosts are both compared in lower case.
        for (const auto& host : load(provider, "host")) {
            e.hosts.insert(lower(host));
        }
        // Query patterns keep their case and are later searched for as written, unlike hosts.
        e.queries = load(provider, "query");
        const auto suffixes = load(provider, "suffix");
        if (!suffixes.empty()) {
            // Only one suffix is used, the smallest in byte order: of "&b=1" and "&a=1" it is
            // "&a=1", whichever line comes first.
            e.suffix = *suffixes.begin();
        }
        // One incomplete provider fails the whole load instead of being skipped.
        if (e.hosts.empty() || e.queries.empty() || e.suffix.empty()) {
            throw std::runtime_error("zrpc::safe_search::loader - hosts, queries or suffix are empty");
        }
        elements_.push_back(std::move(e));
    }
}

// Hands each element out once by moving it from the queue, so a second engine built from the same
// loader would get none.
bool loader::get_next(element& out)
{
    if (elements_.empty()) {
        return false;
    }
    out = std::move(elements_.front());
    elements_.pop_front();
    return true;
}

engine::engine(iloader& source)
{
    element e;
    while (source.get_next(e)) {
        elements_.push_back(std::move(e));
        e = element{};
    }
}

bool engine::is_prefixed_with_schema(std::string_view text)
{
    return protocol::starts_with_lower_ascii(text, "http://") ||
           protocol::starts_with_lower_ascii(text, "https://") ||
           protocol::starts_with_lower_ascii(text, "ftp://");
}

// The URL is both input and output: it changes only when a provider's name is returned. An empty
// result means it was left as it was.
std::string engine::analyze(const std::string& host, std::string& url) const
{
    if (host.empty() || url.empty()) {
        return {};
    }
    std::string absolute;
    if (is_prefixed_with_schema(url)) {
        absolute = url;
    } else {
        absolute = host + url;
        if (!is_prefixed_with_schema(absolute)) {
            absolute = "http://" + absolute;
        }
    }
    protocol::uri parsed;
    if (!protocol::uri_factory::parse(absolute, parsed)) {
        return {};
    }
    // Patterns are searched in path and query joined by '?', so one such as "/find?q=" can span
    // both, and text in the host name cannot trigger a hit.
    std::string search = parsed.path;
    if (!parsed.query.empty()) {
        search += '?';
        search += parsed.query;
    }
    const std::string lowered_host = lower(host);
    for (const auto& e : elements_) {
        // A provider's host is a domain: it covers itself and the names below
        // it, never a name that merely contains it ("notsearch.example").
        const bool host_hit = std::any_of(e.hosts.begin(), e.hosts.end(), [&](const std::string& domain) {
            const std::string_view host = lowered_host;
            return host.ends_with(domain) &&
                   (host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.');
        });
        if (!host_hit) {
            continue;
        }
        const bool query_hit =
            std::any_of(e.queries.begin(), e.queries.end(), [&](const std::string& pattern) {
                return search.find(pattern) != std::string::npos;
            });
        if (query_hit) {
            // The suffix is joined exactly as stored, so it must bring its own separator such as
            // '&'. Returning here means at most one suffix is added per call.
            url += e.suffix;
            return e.name;
        }
    }
    return {};
}

std::shared_ptr<iloader> loader_factory::get_loader(const fs::path& folder)
{
    return std::make_shared<loader>(folder);
}

std::shared_ptr<iengine> factory::get_engine(const std::shared_ptr<iloader>& source)
{
    if (!source) {
        throw std::runtime_error("zrpc::safe_search::factory - loader is null");
    }
    return std::make_shared<engine>(*source);
}

} // namespace adult::safe_search
