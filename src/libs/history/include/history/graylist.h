#pragma once

#include "history/graylist_tokens.h"
#include "history/igraylist.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zradb {
class itlds;
} // namespace zradb

namespace history {

// Seconds since the epoch; tests hand in their own.
using clock_function = std::function<std::int64_t()>;

class graylist final : public igraylist {
public:
    using site_map = std::map<std::string, std::int64_t>; // site -> expiry (epoch seconds)

    graylist(const graylist_tokens& tokens, clock_function now);
    graylist(const graylist&) = delete;
    graylist& operator=(const graylist&) = delete;

    bool find(const std::string& key, const gray_entry& entry) override;

    // The decision for one user's grants; called by find under the lock.
    bool analyze_domain(site_map& sites, const gray_entry& entry);

    // Number of user keys held (for tests: keys are never removed).
    std::size_t user_count() const;

private:
    mutable std::mutex lock_;
    const graylist_tokens tokens_;
    std::map<std::string, site_map> grants_;
    clock_function now_;
    std::shared_ptr<const zradb::itlds> tlds_; // registrable domains bound the parent walk
};

struct graylist_factory {
    static std::shared_ptr<igraylist> get_instance(const graylist_tokens& tokens);
    static std::shared_ptr<igraylist> get_instance(const graylist_tokens& tokens, clock_function now);
};

} // namespace history
