// Writes event files as the filter daemon does (through its own writer), for
// tests and measurements that need event files without live traffic.
//   monitor_event_writer <folder> <files> <events per file> [module id]
// Event i (counted over all files from 1) has iid i and the URL
// http://www<i % 7>.example.co.uk/page/<i>?n=<i>.
#include "history/monitor.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: " << argv[0] << " <folder> <files> <events per file> [module id]\n";
        return 2;
    }
    const std::string folder = argv[1];
    const long files = std::atol(argv[2]);
    const long per_file = std::atol(argv[3]);
    const std::uint64_t module = argc == 5 ? std::strtoull(argv[4], nullptr, 0) : 0x400;
    try {
        history::monitor monitor(folder);
        std::uint64_t iid = 0;
        for (long f = 0; f < files; ++f) {
            history::batch batch;
            for (long e = 0; e < per_file; ++e) {
                ++iid;
                history::event ev;
                ev.timestamp = 1700000000 + iid;
                ev.iid = iid;
                ev.message = 2;
                ev.duration = 12;
                ev.flags = 63;
                ev.categories = 1u << 7; // banking_insurance_finance
                ev.level = 1;
                ev.method = 1;
                ev.module = module;
                ev.user_ip = "192.0.2." + std::to_string(iid % 250 + 1);
                ev.user_name = "user " + std::to_string(iid % 5);
                ev.policy = "default";
                ev.member = "everyone";
                ev.user_agent = "Mozilla/5.0 (X11; Linux x86_64)";
                const std::string host = "www" + std::to_string(iid % 7) + ".example.co.uk";
                ev.host = host;
                ev.url = "http://" + host + "/page/" + std::to_string(iid) + "?n=" + std::to_string(iid);
                ev.referer = "http://" + host + "/";
                ev.param1 = "allowed";
                batch.push_back(std::move(ev));
            }
            if (const auto ec = monitor.write(batch)) {
                std::cerr << "cannot write an event file: " << ec.message() << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
