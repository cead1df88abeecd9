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

std::size_t bitmap_words(std::size_t keys)
{
    // About 16 bits per key keeps false hits near one in sixteen.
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

// The window hashes of one address, as a set: open addressing over a power
// of two at least twice their number. Kept per thread between calls.
class window_table {
public:
    bool empty() const { return count_ == 0; }
    void clear()
    {
        if (count_ != 0)
            std::fill(slots_.begin(), slots_.end(), free_slot);
        count_ = 0;
        has_free_value_ = false;
    }
    void fill(const std::vector<std::uint64_t>& windows)
    {
        const std::size_t size = std::bit_ceil(std::max<std::size_t>(windows.size() * 2, 64));
        if (slots_.size() != size)
            slots_.assign(size, free_slot);
        mask_ = size - 1;
        for (std::uint64_t w : windows) {
            if (w == free_slot) {
                has_free_value_ = true;
                continue;
            }
            std::uint64_t slot = mix(w) & mask_;
            while (slots_[slot] != free_slot && slots_[slot] != w)
                slot = (slot + 1) & mask_;
            slots_[slot] = w;
        }
        count_ = windows.size();
    }
    bool contains(std::uint64_t w) const
    {
        if (w == free_slot)
            return has_free_value_;
        for (std::uint64_t slot = mix(w) & mask_;; slot = (slot + 1) & mask_) {
            if (slots_[slot] == w)
                return true;
            if (slots_[slot] == free_slot)
                return false;
        }
    }

private:
    static constexpr std::uint64_t free_slot = ~std::uint64_t{0};
    std::vector<std::uint64_t> slots_;
    std::uint64_t mask_ = 0;
    std::size_t count_ = 0;
    bool has_free_value_ = false;
};

// What every set asks of one address, worked out once per thread and
// address: each set (blocks and exceptions of each list) is asked about the
// same address in turn.
class address_context {
public:
    // A window's bit in the window mask.
    static std::uint64_t mask_bit(std::uint64_t mixed) { return mixed >> 52; }

    void prepare(std::string_view address)
    {
        if (valid_ && address == address_)
            return;
        address_.assign(address);
        valid_ = true;
        line_breaks = detail::needs_regex(address);
        windows.clear();
        window_mixes.clear();
        gram_mixes.clear();
        std::fill(std::begin(window_mask), std::end(window_mask), 0);
        exact_.clear();
        if (address.size() >= window_size) {
            std::uint64_t h = window_hash(address.data());
            for (std::size_t start = 0;; ++start) {
                std::uint64_t m = mix(h);
                windows.push_back(h);
                window_mixes.push_back(m);
                std::uint64_t bit = mask_bit(m);
                window_mask[bit >> 6] |= std::uint64_t{1} << (bit & 63);
                if (start + window_size >= address.size())
                    break;
                h = roll_hash(h, address[start], address[start + window_size]);
            }
        }
        for (std::size_t i = 0; i + gram_size <= address.size(); ++i)
            gram_mixes.push_back(mix(gram_at(address.data() + i)));
    }

    // Whether the address may hold the window with this mixed hash: false
    // only when it does not.
    bool may_hold(std::uint64_t mixed) const
    {
        std::uint64_t bit = mask_bit(mixed);
        return (window_mask[bit >> 6] >> (bit & 63)) & 1;
    }
    // Whether the address holds the window, exactly.
    bool holds(std::uint64_t window)
    {
        if (exact_.empty())
            exact_.fill(windows);
        return exact_.contains(window);
    }

    std::string_view address() const { return address_; }

    bool line_breaks = false;
    std::vector<std::uint64_t> windows;
    std::vector<std::uint64_t> window_mixes;
    std::uint64_t window_mask[64] = {};
    std::vector<std::uint64_t> gram_mixes;

private:
    std::string address_;
    bool valid_ = false;
    window_table exact_;
};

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
    table_.clear();
    index_bits_.clear();
    check_mixes_.clear();
    checks_.clear();
    check_bits_.clear();
    std::size_t keys = 0;
    for (std::size_t i = 0; i < indices_.size(); ++i)
        if (i == 0 || indices_[i].hash != indices_[i - 1].hash)
            ++keys;
    if (keys == 0)
        return;
    std::size_t size = std::bit_ceil(std::max<std::size_t>(keys * 2, 16));
    table_.assign(size, bucket{});
    table_mask_ = size - 1;
    index_bits_.assign(bitmap_words(keys), 0);
    check_mixes_.reserve(indices_.size());
    for (const auto& entry : indices_)
        check_mixes_.push_back(mix(entry.check_hash));
    std::size_t in_long_runs = 0;
    for (std::size_t i = 0; i < indices_.size();) {
        std::size_t j = i;
        while (j < indices_.size() && indices_[j].hash == indices_[i].hash)
            ++j;
        std::uint64_t key = indices_[i].hash;
        std::uint64_t h = mix(key);
        set_bit(index_bits_, h >> 20);
        for (std::uint64_t slot = h & table_mask_;; slot = (slot + 1) & table_mask_) {
            if (table_[slot].count == 0) {
                table_[slot] = bucket{key, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i)};
                break;
            }
        }
        if (j - i > long_run)
            in_long_runs += j - i;
        i = j;
    }

    if (in_long_runs == 0)
        return;
    std::size_t check_size = std::bit_ceil(std::max<std::size_t>(in_long_runs * 2, 16));
    checks_.assign(check_size, check_slot{});
    checks_mask_ = check_size - 1;
    check_bits_.assign(bitmap_words(in_long_runs), 0);
    for (const auto& b : table_) {
        if (b.count <= long_run)
            continue;
        for (std::uint32_t k = b.begin; k < b.begin + b.count; ++k) {
            std::uint64_t check = indices_[k].check_hash;
            std::uint64_t h = mix(b.key ^ check_mixes_[k]);
            set_bit(check_bits_, h >> 20);
            for (std::uint64_t slot = h & checks_mask_;; slot = (slot + 1) & checks_mask_) {
                if (!checks_[slot].used) {
                    checks_[slot] = check_slot{b.key, check, k, true};
                    break;
                }
            }
        }
    }
}

const filter_set::bucket* filter_set::find_bucket(std::uint64_t key, std::uint64_t mixed) const
{
    if (!test_bit(index_bits_, mixed >> 20))
        return nullptr;
    for (std::uint64_t slot = mixed & table_mask_;; slot = (slot + 1) & table_mask_) {
        const bucket& b = table_[slot];
        if (b.count == 0)
            return nullptr;
        if (b.key == key)
            return &b;
    }
}

void filter_set::build_unindexed_table()
{
    gram_lists_.clear();
    always_.clear();
    gram_bits_.clear();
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
            gram_lists_[best].push_back(id);
        else
            always_.push_back(id);
    }
    gram_bits_.assign(bitmap_words(gram_lists_.size()), 0);
    for (const auto& [key, ids] : gram_lists_)
        set_bit(gram_bits_, mix(key));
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
    auto try_entry = [&](std::uint32_t k) {
        filter_index& entry = indices_[k];
        if (!list_loader_->get_filter_by(entry))
            return false;
        const filter* f = entry.loaded_filter.get();
        return f && match_at(it, *f, address, line_breaks);
    };
    // An entry can match only if the address holds its check window too
    // (every window of a filter is literal text its address must contain).
    auto may_match = [&](std::uint32_t k) {
        return context.may_hold(check_mixes_[k]) && context.holds(indices_[k].check_hash);
    };

    if (!table_.empty()) {
        thread_local std::vector<std::uint32_t> entries;
        const auto& windows = context.windows;
        const auto& mixes = context.window_mixes;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const std::uint64_t key = windows[w];
            const bucket* b = find_bucket(key, mixes[w]);
            if (!b)
                continue;
            if (b->count <= long_run) {
                for (std::uint32_t k = b->begin; k < b->begin + b->count; ++k)
                    if (may_match(k) && try_entry(k))
                        return hit(*indices_[k].loaded_filter.get());
                continue;
            }
            // A long run: only entries whose check window is in the address
            // can match; try those in index order. A run not much longer
            // than the address is walked against the address's windows; a
            // longer one is looked up window by window in the table of check
            // windows.
            entries.clear();
            if (b->count <= 4 * windows.size()) {
                for (std::uint32_t k = b->begin; k < b->begin + b->count; ++k)
                    if (may_match(k))
                        entries.push_back(k);
            } else {
                for (std::size_t c = 0; c < windows.size(); ++c) {
                    const std::uint64_t h = mix(key ^ mixes[c]);
                    if (!test_bit(check_bits_, h >> 20))
                        continue;
                    for (std::uint64_t slot = h & checks_mask_; checks_[slot].used;
                         slot = (slot + 1) & checks_mask_) {
                        const check_slot& s = checks_[slot];
                        if (s.key == key && s.check == windows[c])
                            entries.push_back(s.entry);
                    }
                }
                std::sort(entries.begin(), entries.end());
                entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
            }
            for (std::uint32_t k : entries)
                if (try_entry(k))
                    return hit(*indices_[k].loaded_filter.get());
        }
    }

    if (filters_.empty())
        return false;
    thread_local std::vector<std::uint32_t> candidates;
    candidates.assign(always_.begin(), always_.end());
    if (!gram_lists_.empty()) {
        const auto& mixes = context.gram_mixes;
        for (std::size_t i = 0; i < mixes.size(); ++i) {
            if (!test_bit(gram_bits_, mixes[i]))
                continue;
            auto found = gram_lists_.find(gram_at(address.data() + i));
            if (found != gram_lists_.end())
                candidates.insert(candidates.end(), found->second.begin(), found->second.end());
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
