#include "adblock/filter_set.h"

#include "kernel_daemon/zrlog.h"
#include "pattern_match.h"

#include <algorithm>
#include <bit>
#include <boost/regex.hpp>
#include <cstring>
#include <unordered_map>

namespace zradb {

namespace {

constexpr std::size_t gram_size = 4;

std::uint64_t mix(std::uint64_t key)
{
    key ^= key >> 31;
    key *= 0x9E3779B97F4A7C15ULL;
    key ^= key >> 29;
    return key;
}

std::uint32_t gram_at(const char* p)
{
    std::uint32_t key;
    std::memcpy(&key, p, sizeof key);
    return key;
}

// A piece's hash: one multiplication, whose upper bits serve the bit map
// and the table.
std::uint64_t gram_mix(std::uint32_t gram)
{
    return gram * 0x9E3779B97F4A7C15ULL;
}

void set_bit(std::vector<std::uint64_t>& bits, std::uint64_t h)
{
    std::uint64_t bit = h & (bits.size() * 64 - 1);
    bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

bool test_bit(const std::vector<std::uint64_t>& bits, std::uint64_t h)
{
    std::uint64_t bit = h & (bits.size() * 64 - 1);
    return (bits[bit >> 6] >> (bit & 63)) & 1;
}

// The index's bit map sets two bits of one word per key: one memory access
// per window, and far fewer false hits than one bit would give.
std::uint64_t pair_bits(std::uint64_t h)
{
    return (std::uint64_t{1} << ((h >> 40) & 63)) | (std::uint64_t{1} << ((h >> 46) & 63));
}

void set_pair(std::vector<std::uint64_t>& words, std::uint64_t h)
{
    words[(h >> 20) & (words.size() - 1)] |= pair_bits(h);
}

bool test_pair(const std::vector<std::uint64_t>& words, std::uint64_t h)
{
    const std::uint64_t bits = pair_bits(h);
    return (words[(h >> 20) & (words.size() - 1)] & bits) == bits;
}

std::size_t bitmap_words(std::size_t keys)
{
    // About 16 bits per key, two of them set per key in one word, keep false
    // hits near one in fifty.
    return std::bit_ceil(std::max<std::size_t>(keys * 16, 1024)) / 64;
}

// The literal runs a filter's address must contain.
template <class F>
void for_each_literal(const filter& f, F&& visit)
{
    std::string_view text = (f.flags & simple) ? std::string_view(f.pattern) : std::string_view(f.glob);
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == '*' || text[i] == '^'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != '*' && text[i] != '^')
            ++i;
        if (i > start)
            visit(text.substr(start, i - start));
    }
}

// Pieces that nearly every address holds make poor keys.
bool common_gram(std::string_view gram)
{
    static const char* const common[] = {
        "http", "ttp:", "tp:/", "p://", "ttps", "tps:", "ps:/", "s://", "://w", "//ww",
        "/www", "www.", ".com", "com/", ".net", "net/", ".org", "org/", "html", ".htm",
        ".php", "/wp-", "cont", "nten", "tent", "ent/", "/js/", ".js?", "ajax", "/ima",
        "imag", "mage", "ages", "/sta", "stat", "tati", "atic", "tic/", "/api", "api/",
        "/img", "img/", ".jpg", ".png", ".gif", "/ass", "asse", "sset", "sets", "ets/"};
    for (const char* c : common)
        if (gram == c)
            return true;
    return false;
}

bool domain_matches(std::string_view host, std::string_view domain)
{
    // An empty domain covers every host; otherwise the host must be the domain
    // or end with "." and the domain, so "example.test" leaves "badexample.test" alone.
    if (domain.empty())
        return true;
    if (host.size() == domain.size())
        return host == domain;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

bool any_domain_matches(const item& it, const std::vector<std::string>& domains)
{
    for (const auto& d : domains)
        if (domain_matches(it.get_domain(), d) || domain_matches(it.get_referer_domain(), d))
            return true;
    return false;
}

// Where each window of one address first starts: open addressing over a
// power of two at least twice their number. Kept per thread between calls.
class window_table {
public:
    static constexpr std::uint32_t absent = ~std::uint32_t{0};

    bool empty() const { return !filled_; }
    void clear()
    {
        if (filled_)
            std::fill(slots_.begin(), slots_.end(), slot{});
        filled_ = false;
    }
    void fill(const std::vector<std::uint64_t>& windows, const std::vector<std::uint64_t>& mixes)
    {
        const std::size_t size = std::bit_ceil(std::max<std::size_t>(windows.size() * 2, 64));
        if (slots_.size() != size)
            slots_.assign(size, slot{});
        mask_ = size - 1;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            std::uint64_t at = mixes[i] & mask_;
            while (slots_[at].position != absent && slots_[at].window != windows[i])
                at = (at + 1) & mask_;
            if (slots_[at].position == absent)
                slots_[at] = slot{windows[i], static_cast<std::uint32_t>(i)};
        }
        filled_ = true;
    }
    // The first start of the window in the address, or `absent`.
    std::uint32_t first(std::uint64_t window, std::uint64_t mixed) const
    {
        for (std::uint64_t at = mixed & mask_;; at = (at + 1) & mask_) {
            if (slots_[at].position == absent)
                return absent;
            if (slots_[at].window == window)
                return slots_[at].position;
        }
    }

private:
    struct slot {
        std::uint64_t window = 0;
        std::uint32_t position = absent;
    };
    std::vector<slot> slots_;
    std::uint64_t mask_ = 0;
    bool filled_ = false;
};

// What every set asks of one address, worked out once per thread and
// address: each set (blocks and exceptions of each list) is asked about the
// same address in turn.
class address_context {
public:
    void prepare(std::string_view address)
    {
        if (valid_ && address == address_)
            return;
        address_.assign(address);
        valid_ = true;
        line_breaks = detail::needs_regex(address);
        exact_.clear();
        const std::size_t count = address.size() >= window_size ? address.size() - window_size + 1 : 0;
        windows.resize(count);
        window_mixes.resize(count);
        std::fill(std::begin(mask_), std::end(mask_), 0);
        if (count) {
            std::uint64_t h = window_hash(address.data());
            for (std::size_t start = 0;; ++start) {
                const std::uint64_t m = mix(h);
                windows[start] = h;
                window_mixes[start] = m;
                mask_[m >> 58] |= std::uint64_t{1} << ((m >> 52) & 63);
                if (start + 1 == count)
                    break;
                h = roll_hash(h, address[start], address[start + window_size]);
            }
        }
        scans_ = 0;
        const std::size_t grams = address.size() >= gram_size ? address.size() - gram_size + 1 : 0;
        gram_mixes.resize(grams);
        for (std::size_t i = 0; i < grams; ++i)
            gram_mixes[i] = gram_mix(gram_at(address.data() + i));
    }

    // Where the window first starts in the address, or window_table::absent.
    // Most windows asked about are absent and the mask of the address's
    // windows says so; the first few others are found by a scan, the rest
    // through a table.
    std::uint32_t first(std::uint64_t window)
    {
        const std::uint64_t m = mix(window);
        if (!((mask_[m >> 58] >> ((m >> 52) & 63)) & 1))
            return window_table::absent;
        if (scans_ < 4) {
            ++scans_;
            auto found = std::find(windows.begin(), windows.end(), window);
            return found == windows.end() ? window_table::absent
                                          : static_cast<std::uint32_t>(found - windows.begin());
        }
        if (exact_.empty())
            exact_.fill(windows, window_mixes);
        return exact_.first(window, m);
    }

    std::string_view address() const { return address_; }

    bool line_breaks = false;
    std::vector<std::uint64_t> windows;
    std::vector<std::uint64_t> window_mixes;
    std::vector<std::uint64_t> gram_mixes;

private:
    std::string address_;
    bool valid_ = false;
    std::uint64_t mask_[64] = {};
    unsigned scans_ = 0;
    window_table exact_;
};

// Never 0, which marks a free slot.
std::uint32_t tag_of(std::uint64_t window)
{
    return static_cast<std::uint32_t>(window ^ (window >> 32)) | 1;
}

void report_once(const filter& f, const std::string& problem)
{
    if (f.regex && !f.regex->reported.exchange(true))
        ZRLOG_WARN << "filter_set::match_filter - filter '" << f.text << "' skipped: " << problem;
}

} // namespace

filter_set::filter_set(std::shared_ptr<iloader> list_loader) : list_loader_(std::move(list_loader)) {}

void filter_set::add(const std::vector<filter_index>& indices)
{
    indices_ = indices;
    build_index_table();
}

void filter_set::add(const std::vector<filter>& filters)
{
    filters_ = filters;
    build_unindexed_table();
}

void filter_set::build_index_table()
{
    by_lookup_.clear();
    table_.clear();
    index_bits_.clear();
    // Entry numbers share their word with the run's end mark.
    if (indices_.empty() || indices_.size() >= run_end)
        return;
    by_lookup_.resize(indices_.size());
    for (std::uint32_t k = 0; k < by_lookup_.size(); ++k)
        by_lookup_[k] = k;
    std::stable_sort(by_lookup_.begin(), by_lookup_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return indices_[a].lookup_hash < indices_[b].lookup_hash;
    });
    std::size_t keys = 0;
    for (std::size_t i = 0; i < by_lookup_.size(); ++i)
        if (i == 0 || indices_[by_lookup_[i]].lookup_hash != indices_[by_lookup_[i - 1]].lookup_hash)
            ++keys;
    std::size_t size = std::bit_ceil(std::max<std::size_t>(keys * 2, 16));
    table_.assign(size, bucket{});
    table_mask_ = size - 1;
    index_bits_.assign(bitmap_words(keys), 0);
    for (std::size_t i = 0; i < by_lookup_.size();) {
        const std::uint64_t key = indices_[by_lookup_[i]].lookup_hash;
        std::size_t j = i;
        while (j < by_lookup_.size() && indices_[by_lookup_[j]].lookup_hash == key)
            ++j;
        by_lookup_[j - 1] |= run_end;
        std::uint64_t h = mix(key);
        set_pair(index_bits_, h);
        std::uint64_t slot = h & table_mask_;
        while (table_[slot].tag != 0)
            slot = (slot + 1) & table_mask_;
        table_[slot] = bucket{tag_of(key), static_cast<std::uint32_t>(i)};
        i = j;
    }
}

void filter_set::build_unindexed_table()
{
    gram_table_.clear();
    gram_ids_.clear();
    always_.clear();
    gram_bits_.clear();
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> gram_lists;
    std::unordered_map<std::uint32_t, std::uint32_t> popularity;
    for (const auto& f : filters_)
        for_each_literal(f, [&](std::string_view run) {
            for (std::size_t i = 0; i + gram_size <= run.size(); ++i)
                ++popularity[gram_at(run.data() + i)];
        });
    for (std::uint32_t id = 0; id < filters_.size(); ++id) {
        bool found = false;
        std::uint32_t best = 0;
        std::uint64_t best_score = 0;
        for_each_literal(filters_[id], [&](std::string_view run) {
            for (std::size_t i = 0; i + gram_size <= run.size(); ++i) {
                std::uint32_t key = gram_at(run.data() + i);
                std::uint64_t score = popularity[key] + (common_gram(run.substr(i, gram_size)) ? 100000 : 0);
                if (!found || score < best_score) {
                    found = true;
                    best = key;
                    best_score = score;
                }
            }
        });
        if (found)
            gram_lists[best].push_back(id);
        else
            always_.push_back(id);
    }
    if (gram_lists.empty())
        return;
    // A small map: about 64 bits per piece keep false hits rare.
    gram_bits_.assign(std::bit_ceil(std::max<std::size_t>(gram_lists.size() * 64, 4096)) / 64, 0);
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(gram_lists.size() * 2, 16));
    gram_table_.assign(size, gram_bucket{});
    gram_mask_ = size - 1;
    for (const auto& [gram, ids] : gram_lists) {
        const std::uint64_t h = gram_mix(gram);
        set_bit(gram_bits_, h >> 40);
        std::uint64_t slot = (h >> 20) & gram_mask_;
        while (gram_table_[slot].count != 0)
            slot = (slot + 1) & gram_mask_;
        gram_table_[slot] = gram_bucket{gram, static_cast<std::uint32_t>(gram_ids_.size()),
                                        static_cast<std::uint32_t>(ids.size())};
        gram_ids_.insert(gram_ids_.end(), ids.begin(), ids.end());
    }
}

bool filter_set::contains(const item& it, std::string& source_name, std::string& filter_text)
{
    if (it.url.empty())
        return false;
    thread_local address_context context;
    if (it.url.starts_with("http://") || it.url.starts_with("https://")) {
        context.prepare(it.url);
    } else {
        thread_local std::string prefixed;
        prefixed.assign("http://").append(it.url);
        context.prepare(prefixed);
    }
    const std::string_view address = context.address();
    const bool line_breaks = context.line_breaks;
    auto hit = [&](const filter& f) {
        source_name = list_loader_->get_source_name();
        filter_text = f.text;
        return true;
    };

    if (!table_.empty()) {
        // Entries whose lookup window and key the address both holds (every
        // window of a filter is literal text its address must contain), by
        // where their key first starts, then in index order: the order of
        // searching window by window under the keys.
        thread_local std::vector<std::uint64_t> candidates;
        candidates.clear();
        const auto& windows = context.windows;
        const auto& mixes = context.window_mixes;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            if (!test_pair(index_bits_, mixes[w]))
                continue;
            const std::uint32_t tag = tag_of(windows[w]);
            for (std::uint64_t slot = mixes[w] & table_mask_; table_[slot].tag != 0;
                 slot = (slot + 1) & table_mask_) {
                if (table_[slot].tag != tag)
                    continue;
                for (std::uint32_t i = table_[slot].begin;; ++i) {
                    const std::uint32_t k = by_lookup_[i] & ~run_end;
                    const filter_index& entry = indices_[k];
                    const std::uint32_t at = context.first(entry.hash);
                    if (at != window_table::absent)
                        candidates.push_back(std::uint64_t{at} << 32 | k);
                    if (by_lookup_[i] & run_end)
                        break;
                }
            }
        }
        if (!candidates.empty()) {
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            for (std::uint64_t c : candidates) {
                filter_index& entry = indices_[static_cast<std::uint32_t>(c)];
                if (!list_loader_->get_filter_by(entry))
                    continue;
                const filter* f = entry.loaded_filter.get();
                if (f && match_at(it, *f, address, line_breaks))
                    return hit(*f);
            }
        }
    }

    if (filters_.empty())
        return false;
    thread_local std::vector<std::uint32_t> candidates;
    candidates.assign(always_.begin(), always_.end());
    if (!gram_table_.empty()) {
        const auto& mixes = context.gram_mixes;
        for (std::size_t i = 0; i < mixes.size(); ++i) {
            if (!test_bit(gram_bits_, mixes[i] >> 40))
                continue;
            const std::uint32_t gram = gram_at(address.data() + i);
            for (std::uint64_t slot = (mixes[i] >> 20) & gram_mask_; gram_table_[slot].count != 0;
                 slot = (slot + 1) & gram_mask_) {
                const gram_bucket& b = gram_table_[slot];
                if (b.gram == gram) {
                    candidates.insert(candidates.end(), gram_ids_.begin() + b.begin,
                                      gram_ids_.begin() + b.begin + b.count);
                    break;
                }
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::uint32_t id : candidates)
        if (match_at(it, filters_[id], address, line_breaks))
            return hit(filters_[id]);
    return false;
}

bool filter_set::match_filter(const item& it, const filter& f) const
{
    std::string prefixed;
    std::string_view address = it.url;
    if (!address.starts_with("http://") && !address.starts_with("https://")) {
        prefixed = "http://" + it.url;
        address = prefixed;
    }
    return match_at(it, f, address, detail::needs_regex(address));
}

// Every test must pass, so their order changes no answer; the pattern goes
// before the tests that need the request's parsed hosts, which most
// requests then never need.
bool filter_set::match_at(const item& it, const filter& f, std::string_view address, bool line_breaks) const
{
    const auto& o = f.options;
    const std::pair<const boost::logic::tribool*, bool (*)(const item&)> types[] = {
        {&o.script, [](const item& i) { return i.script; }},
        {&o.image, [](const item& i) { return i.image; }},
        {&o.stylesheet, [](const item& i) { return i.stylesheet; }},
        {&o.object, [](const item& i) { return i.object; }},
        {&o.xmlhttprequest, [](const item& i) { return i.xmlhttprequest; }},
        {&o.object_subrequest, [](const item& i) { return i.object_subrequest; }},
        {&o.subdocument, [](const item& i) { return i.get_subdocument(); }},
        {&o.document, [](const item& i) { return i.get_document(); }},
        {&o.elemhide, [](const item& i) { return i.elemhide; }},
    };
    bool any_set = false, agrees = false;
    for (const auto& [field, has_type] : types) {
        if (boost::logic::indeterminate(*field))
            continue;
        any_set = true;
        bool has = has_type(it);
        if ((*field && has) || (!*field && !has)) {
            agrees = true;
            break;
        }
    }
    if (any_set && !agrees)
        return false;
    if (!match_pattern(f, address, line_breaks))
        return false;

    if (!o.domains.empty() && !any_domain_matches(it, o.domains))
        return false;
    if (!o.excluded_domains.empty() && any_domain_matches(it, o.excluded_domains))
        return false;
    // The party is asked only of filters that name it: working it out parses
    // the referring URL and looks up two registered domains.
    if (!boost::logic::indeterminate(o.third_party) && bool(o.third_party) != it.get_third_party())
        return false;
    return true;
}

bool filter_set::match_pattern(const filter& f, std::string_view address, bool line_breaks) const
{
    if (f.flags & simple)
        return detail::match_simple(f, address);
    if (!line_breaks)
        return detail::match_glob(f, address);
    // The expression itself is never searched: with many "*" its
    // backtracking search can run for minutes on one address. It is compiled
    // only so that a filter it refuses keeps matching nothing, as before.
    if (!f.regex)
        return false;
    if (!f.regex->get(f.pattern, f.options.match_case)) {
        report_once(f, f.regex->error);
        return false;
    }
    return detail::match_lines(f, address);
}

} // namespace zradb
