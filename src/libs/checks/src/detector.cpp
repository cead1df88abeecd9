/*
 * Finds the categories of a request's host as a bit mask, with 0 for none found. The recategorized
 * domains given to the constructor are searched first, and the category database is asked only
 * when they yield no nonzero mask. Their keys and the host are both lowercased, so that search
 * ignores ASCII case.
 */
#include "checks/detector.h"

#include "checks/request_url.h"
#include "engines/dat_engine.h"
#include "http/request.h"

namespace br {

detector::detector(std::shared_ptr<const ::categories::dat::iengine> categories_db,
                   const std::map<std::string, std::int64_t>& recategorized_domains)
    : categories_db_(std::move(categories_db))
{
    for (const auto& [domain, mask] : recategorized_domains) {
        // Domains that differ only in case share one entry, and the last in map order wins.
        recategorized_domains_[to_lower_ascii(domain)] = static_cast<std::uint64_t>(mask);
    }
}

std::uint64_t detector::detect_categories(const std::shared_ptr<http::request>& request) const
{
    if (!request) {
        return 0;
    }
    return detect_host(request->get_host());
}

std::uint64_t detector::detect_host(const std::string& raw_host) const
{
    if (raw_host.empty()) {
        return 0;
    }
    const std::string host = to_lower_ascii(raw_host);
    if (!recategorized_domains_.empty()) {
        // The host, then each parent that still holds a dot; the first one
        // listed decides, and a zero mask leaves the host to the database.
        std::string_view candidate = host;
        // "a.b.example.com" is tried as it stands, then as b.example.com and example.com, but not
        // as "com". A host without a dot still gets its one lookup.
        while (true) {
            const auto it = recategorized_domains_.find(candidate);
            if (it != recategorized_domains_.end()) {
                if (it->second != 0) {
                    return it->second;
                }
                break;
            }
            const auto dot = candidate.find('.');
            if (dot == std::string_view::npos) {
                break;
            }
            candidate.remove_prefix(dot + 1);
            if (candidate.find('.') == std::string_view::npos) {
                break;
            }
        }
    }
    if (!categories_db_) {
        return 0;
    }
    const auto answer = categories_db_->analyze(host);
    return answer.found == 1 ? answer.mask : 0;
}

} // namespace br
