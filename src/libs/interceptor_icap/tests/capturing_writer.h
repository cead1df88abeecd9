#pragma once

// An activity writer that keeps what the server records, for tests that
// check the records beside the answers.
#include "history/event.h"
#include "history/writer.h"

#include <mutex>
#include <utility>
#include <vector>

namespace icap_test {

class capturing_writer : public history::iwriter {
public:
    void write(const history::event& e) override
    {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    }
    std::vector<history::event> take()
    {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(events, {});
    }

private:
    std::mutex m;
    std::vector<history::event> events;
};

} // namespace icap_test
