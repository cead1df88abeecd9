// A transaction whose policy waits for a directory look-up is parked: it
// holds no thread, the other transactions of that thread are answered
// meanwhile, and it goes on with the selection once that is made.
#include "connection.h"
#include "memory_channel.h"
#include "memory_transaction.h"
#include "test_processor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Users with a name wait for a look-up that the test finishes by hand;
// requests without one are selected at once.
class waiting_selector final : public icap_test::test_processors {
public:
    using test_processors::test_processors;
    std::optional<br::selection> select_without_waiting(const std::string& user_name,
                                                        const std::string& user_ip,
                                                        br::selection_handler later) override
    {
        if (user_name.empty())
            return test_processors::select_without_waiting(user_name, user_ip, std::move(later));
        waiting.push_back(std::move(later));
        return std::nullopt;
    }
    int get_processor_calls = 0;
    std::shared_ptr<br::iprocessor> get_processor(const std::string& user_name, const std::string& user_ip,
                                                  std::string& member) override
    {
        ++get_processor_calls;
        return test_processors::get_processor(user_name, user_ip, member);
    }
    std::vector<br::selection_handler> waiting;
};

std::string reqmod(const std::string& user)
{
    const std::string head = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
    return "REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n" +
           (user.empty() ? std::string() : "X-Client-Username: " + user + "\r\n") +
           "Encapsulated: req-hdr=0, null-body=" + std::to_string(head.size()) + "\r\n\r\n" + head;
}

TEST(selection_wait, a_transaction_waiting_for_its_policy_holds_up_no_other)
{
    auto named = std::make_shared<icap_test::test_processor>();
    named->name = L"staff";
    auto selector = std::make_shared<waiting_selector>(std::make_shared<icap_test::test_processor>());
    auto parked_stream = std::make_shared<icap::memory_channel>();
    auto other_stream = std::make_shared<icap::memory_channel>();
    {
        auto parked = std::make_shared<icap::connection>(parked_stream, icap_test::memory_config(),
                                                         icap_test::unused_writer());
        auto other = std::make_shared<icap::connection>(other_stream, icap_test::memory_config(),
                                                        icap_test::unused_writer());
        parked->start(selector);
        other->start(selector);
    } // from here on the channels keep them alive
    parked_stream->push(reqmod("alice"));
    parked_stream->run();
    ASSERT_EQ(selector->waiting.size(), 1u);
    EXPECT_TRUE(parked_stream->parked());
    EXPECT_EQ(parked_stream->written, "");

    // On the same thread, a request without a user name is answered at once.
    other_stream->push(reqmod(""));
    other_stream->run();
    EXPECT_TRUE(other_stream->written.starts_with("ICAP/1.0 204 "));

    // The look-up ends (here, on the test's thread): the transaction goes on
    // with that selection, and selects nothing again.
    selector->waiting.front()(br::selection{named, "Staff"});
    EXPECT_EQ(parked_stream->written, "");
    parked_stream->run();
    EXPECT_TRUE(parked_stream->written.starts_with("ICAP/1.0 204 "));
    EXPECT_FALSE(parked_stream->parked());
    EXPECT_EQ(selector->get_processor_calls, 1); // the request without a name, selected at once
    for (auto* s : {parked_stream.get(), other_stream.get()}) {
        s->push_end();
        s->run();
    }
}

} // namespace
