#pragma once
// List engines: whether a set of ad-block list files blocks a request, and
// by which filter.

#include "adblock/http_message.h"
#include "adblock/item.h"
#include "adblock/loader.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zradb {

// Source name of the blocking list and the blocking filter's text (at most
// 64 bytes); both empty when the request is not blocked.
using engine_answer = std::pair<std::string, std::string>;

// One request as the engines see it. The request item is built on first use
// and then shared by every engine asked about the request: every
// registered-domain tree comes from the same compiled text, so the items
// the engines would build are equal.
class request_context {
public:
    explicit request_context(const http_message& message) : message(message) {}
    const item& get_item(const std::shared_ptr<itlds>& tlds);

    const http_message& message;

private:
    std::optional<item> item_;
};

// Engines are complete and read-only once constructed (filters loaded on
// demand are filled in atomically), so `analyze` may run on several threads
// at once without a lock.
class iengine {
public:
    virtual ~iengine() = default;
    virtual engine_answer analyze(const http_message& message);
    virtual engine_answer analyze_request(request_context& request) = 0;
};

class engine_factory {
public:
    // One engine per loader, asked in order.
    static std::shared_ptr<iengine> get_instance(const std::vector<std::shared_ptr<iloader>>& loaders);
};

class engine_wrapper_factory {
public:
    // Copies the list files into a new folder `temp_folder`/`prefix`<uuid>,
    // loads the copies, and removes the folder when the engine goes.
    static std::shared_ptr<iengine> get_instance(const std::string& temp_folder, const std::string& prefix,
                                                 const std::set<std::string>& files);
};

// Longest filter text an engine reports.
constexpr std::size_t max_reported_filter = 64;

} // namespace zradb
