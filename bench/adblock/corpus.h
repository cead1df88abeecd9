#pragma once
// The benchmark corpus and the helpers shared by the list benchmarks.

#include "adblock/http_message.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace adblock_bench {

inline std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

inline std::string lists_dir()
{
    return env_or(
        "HV_ADBLOCK_LISTS_DIR",
        "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
        "assets/thirdparties/easylist");
}

// One request per corpus line: URL, TAB, referring page, TAB, type.
inline std::vector<zradb::http_message> load_corpus()
{
    std::string path = env_or("HV_ADBLOCK_CORPUS", "");
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("set HV_ADBLOCK_CORPUS to a corpus made by make_corpus.py");
    std::vector<zradb::http_message> corpus;
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        auto tab2 = line.find('\t', tab + 1);
        zradb::http_message m;
        m.url = line.substr(0, tab);
        m.referer = line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1);
        auto host_start = m.url.find("://");
        host_start = host_start == std::string::npos ? 0 : host_start + 3;
        m.host = m.url.substr(host_start, m.url.find_first_of("/?:", host_start) - host_start);
        corpus.push_back(std::move(m));
    }
    return corpus;
}

struct percentiles {
    double median = 0, p99 = 0, p999 = 0;
};

inline percentiles summarise(std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
    };
    return {at(0.5), at(0.99), at(0.999)};
}

inline std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

using clock = std::chrono::steady_clock;

inline double micros_since(clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(clock::now() - start).count();
}

} // namespace adblock_bench
