#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace history {
class iwriter;
}

namespace icap {

class icap_message;
struct scan_result;

// Turns a decided transaction into an activity event for the history writer.
// Unchanged after construction, so the server's connections share one from
// every worker thread; the writer takes events from any thread.
class history_wrapper {
public:
    history_wrapper(std::shared_ptr<history::iwriter> writer, std::set<std::wstring> hidden_policies,
                    std::uint64_t modules);

    // Never throws: a failure loses that one event only.
    void save_history(const icap_message& message, const scan_result& result) const;
    void save_record(const icap_message& message, const scan_result& result) const;

private:
    std::shared_ptr<history::iwriter> writer;
    std::set<std::wstring> hidden_policies;
    std::uint64_t modules = 0;
};

} // namespace icap
