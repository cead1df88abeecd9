#include "history/event_convertor.h"
#include "history/packed_events.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using history::event;
using history::packed_events;

// Every field distinct, numbers at the edges of the packed number sizes.
event all_fields(std::uint64_t i)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    event e;
    e.timestamp = 1'700'000'000 + i;
    e.iid = i;
    e.message = 2;
    e.size = 127;
    e.size_approx = 128;
    e.duration = 16383;
    e.flags = 16384;
    e.categories = max;
    e.trusted = 1;
    e.timing = max - 1;
    e.level = 4;
    e.verdict = 3;
    e.method = 8;
    e.mtime = std::uint64_t{1} << 63;
    e.module = 0xffffffff80000000; // a negative module bit widened with its sign
    e.user_ip = "10.0.0." + std::to_string(i % 250);
    e.user_name = "CORP\\jdoe";
    e.user_eui = "00:11:22:33:44:55";
    e.user_agent = "Mozilla/5.0 \xff\xfe raw";
    e.policy = "default";
    e.member = "10.0.0.0/8";
    e.host = "example.com";
    e.url = "http://example.com/" + std::to_string(i) + "?q=\"a\\b\"\n";
    e.referer = "http://ref.example/";
    e.content_type = "text/html";
    e.param1 = std::string("nul\0inside", 10);
    e.param2 = "\xd0\xbf\xd1\x80\xd0\xb8";
    return e;
}

std::vector<event> cases()
{
    std::vector<event> events;
    events.push_back(event{}); // all zero, every text empty
    events.push_back(all_fields(1));
    event long_texts = all_fields(2);
    // Longer than the largest block: the record takes a block of its own.
    long_texts.url = "http://example.com/" + std::string(packed_events::max_block_bytes + 100, 'x');
    long_texts.referer = std::string(300, 'r'); // a two-byte length
    events.push_back(long_texts);
    // Enough ordinary ones to fill several growing blocks.
    for (std::uint64_t i = 3; i < 30'000; ++i) {
        events.push_back(all_fields(i));
    }
    events.push_back(event{});
    return events;
}

// The event's fields as views, as the ICAP server hands them over.
history::event_view view_of(const event& e)
{
    history::event_view v;
    v.timestamp = e.timestamp;
    v.iid = e.iid;
    v.message = e.message;
    v.size = e.size;
    v.size_approx = e.size_approx;
    v.duration = e.duration;
    v.flags = e.flags;
    v.categories = e.categories;
    v.trusted = e.trusted;
    v.timing = e.timing;
    v.level = e.level;
    v.verdict = e.verdict;
    v.method = e.method;
    v.mtime = e.mtime;
    v.module = e.module;
    v.user_ip = e.user_ip;
    v.user_name = e.user_name;
    v.user_eui = e.user_eui;
    v.user_agent = e.user_agent;
    v.policy = e.policy;
    v.member = e.member;
    v.host = e.host;
    v.url = e.url;
    v.referer = e.referer;
    v.content_type = e.content_type;
    v.param1 = e.param1;
    v.param2 = e.param2;
    return v;
}

packed_events pack(const std::vector<event>& events)
{
    packed_events packed;
    for (const auto& e : events) {
        packed.push_back(e);
    }
    return packed;
}

TEST(packed_events, round_trip_keeps_every_field_and_the_order)
{
    const auto events = cases();
    const auto packed = pack(events);
    EXPECT_EQ(packed.size(), events.size());
    EXPECT_GT(packed.bytes(), packed_events::max_block_bytes);
    EXPECT_TRUE(packed.unpack() == events);

    // The same through one reused record, as the writer's producers pack.
    packed_events via_records;
    packed_events::record r;
    for (const auto& e : events) {
        r.assign(e);
        via_records.push_back(r);
    }
    EXPECT_EQ(via_records.bytes(), packed.bytes());
    EXPECT_TRUE(via_records.unpack() == events);

    // And from views of the events, and back to events again.
    packed_events via_views;
    for (const auto& e : events) {
        r.assign(view_of(e));
        via_views.push_back(r);
        ASSERT_TRUE(view_of(e).to_event() == e);
    }
    EXPECT_EQ(via_views.bytes(), packed.bytes());
    EXPECT_TRUE(via_views.unpack() == events);
}

TEST(packed_events, document_is_the_same_as_from_the_events)
{
    const auto events = cases();
    const history::batch list(events.begin(), events.end());
    std::string from_list;
    std::string from_packed = "left over";
    history::event_convertor::to_json(list, from_list);
    history::event_convertor::to_json(pack(events), from_packed);
    EXPECT_TRUE(from_list == from_packed)
        << "documents of " << from_list.size() << " and " << from_packed.size() << " bytes differ";

    history::event_convertor::to_json(packed_events{}, from_packed);
    EXPECT_EQ(from_packed, "{ \"events\" : []}");
}

TEST(packed_events, splice_and_drop_keep_the_newest_in_order)
{
    std::vector<event> events;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        events.push_back(all_fields(i));
    }
    // The records that fill a fresh queue's first block (4 KiB).
    const std::size_t first_block = [&] {
        std::size_t n = 0;
        packed_events probe;
        for (probe.push_back(events[0]); probe.bytes() <= 4096; probe.push_back(events[++n])) {
        }
        return n;
    }();
    // n: none, within the first block, the first block exactly, across
    // blocks and queues, all but one, all, more than all.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, first_block, std::size_t{1500},
                                std::size_t{2999}, std::size_t{3000}, std::size_t{5000}}) {
        SCOPED_TRACE(n);
        packed_events queue = pack({events.begin(), events.begin() + 1000});
        packed_events rest = pack({events.begin() + 1000, events.end()});
        queue.splice(rest);
        EXPECT_TRUE(rest.empty());
        EXPECT_EQ(rest.bytes(), 0u);
        queue.drop_front(n);
        const std::size_t kept = events.size() - std::min(n, events.size());
        ASSERT_EQ(queue.size(), kept);
        EXPECT_TRUE(queue.unpack() ==
                    std::vector<event>(events.end() - static_cast<std::ptrdiff_t>(kept), events.end()));
        EXPECT_EQ(queue.bytes(), pack(queue.unpack()).bytes());
        queue.push_back(all_fields(7)); // still usable after the drop
        EXPECT_EQ(queue.unpack().back(), all_fields(7));
    }
}

} // namespace
