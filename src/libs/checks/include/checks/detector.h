#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace categories::dat {
class iengine;
} // namespace categories::dat

namespace http {
class request;
} // namespace http

namespace br {

// The category mask of a request's host: the administrator's recategorised
// domains first, then the category database. Read-only after construction.
class detector {
public:
    detector(std::shared_ptr<const ::categories::dat::iengine> categories_db,
             const std::map<std::string, std::int64_t>& recategorized_domains);

    // 0 for an empty handle, an empty host or a host without categories.
    std::uint64_t detect_categories(const std::shared_ptr<http::request>& request) const;
    std::uint64_t detect_host(const std::string& host) const;

private:
    std::shared_ptr<const ::categories::dat::iengine> categories_db_;
    std::map<std::string, std::uint64_t, std::less<>> recategorized_domains_; // keys lower-cased
};

} // namespace br
