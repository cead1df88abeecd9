// hvmgrd's intake on one thread: an event file's text decoded and turned
// into surfing records (and access-log lines), for files of 1, 100 and 1000
// events as the filter daemon writes them. The reference parses the same
// text into a document tree with a general JSON library.
#include "history/event_convertor.h"
#include "hv_test/typical_event.h"
#include "monitoring/event.h"
#include "monitoring/sources.h"
#include "monitoring/surfing_record.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string event_file(std::size_t n)
{
    history::batch batch;
    for (std::size_t i = 0; i < n; ++i)
        batch.push_back(hv_test::typical_event(i, "www" + std::to_string(i % 50) + ".example.co.uk"));
    std::string text;
    history::event_convertor::to_json(batch, text);
    return text;
}

void DecodeAndRecord(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string text = event_file(n);
    monitoring::ArrayOfEvents events;
    for (auto _ : state) {
        events.Events.clear();
        if (events.UnmarshalJSON(text))
            state.SkipWithError("decoding failed");
        auto records = monitoring::transformToSurfingRecords(events.Events, false);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeAndRecord)->Arg(1)->Arg(100)->Arg(1000);

void DecodeOnly(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string text = event_file(n);
    monitoring::ArrayOfEvents events;
    for (auto _ : state) {
        events.Events.clear();
        if (events.UnmarshalJSON(text))
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(events.Events.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeOnly)->Arg(1)->Arg(100)->Arg(1000);

// Reference: the same bytes into a general JSON library's document tree.
void ReferenceJsonParse(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string text = event_file(n);
    for (auto _ : state) {
        auto document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReferenceJsonParse)->Arg(1)->Arg(100)->Arg(1000);

// The access-log line of each record, as the log sink writes it.
void RecordToLogLine(benchmark::State& state)
{
    const std::string text = event_file(100);
    monitoring::ArrayOfEvents events;
    (void)events.UnmarshalJSON(text);
    const auto records = monitoring::transformToSurfingRecords(events.Events, false);
    for (auto _ : state)
        for (const auto& record : records) {
            auto line = record.ToLogString(true, true);
            benchmark::DoNotOptimize(line.data());
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(RecordToLogLine);

} // namespace
