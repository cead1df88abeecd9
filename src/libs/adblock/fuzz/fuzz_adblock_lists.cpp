// Whole small lists from the fuzzer: every line but the last is a list line,
// the last is the request URL. The filter set's answer must be the one of
// trying every candidate in the plain search order.
#include "adblock/filter_set.h"
#include "adblock/item.h"
#include "adblock/loader.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct quiet_logger final : zradb::ilogger {
    void warning(const std::string&) override {}
};

// Windows from the left, entries of the window's key in index order, then the
// unindexed filters in order.
std::string plain_search(zradb::iloader& loader, zradb::filter_set& set,
                         std::vector<zradb::filter_index>& indices, const std::vector<zradb::filter>& filters,
                         const zradb::item& it)
{
    if (it.url.empty())
        return "";
    std::string address = it.url;
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0)
        address = "http://" + address;
    for (std::size_t start = 0; start + 8 <= address.size(); ++start) {
        std::uint64_t h = zradb::window_hash(address.data() + start);
        for (auto& entry : indices) {
            if (entry.hash != h || !loader.get_filter_by(entry))
                continue;
            if (set.match_filter(it, *entry.loaded_filter.get()))
                return entry.loaded_filter.get()->text;
        }
    }
    for (const auto& f : filters)
        if (set.match_filter(it, f))
            return f.text;
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto tlds = zradb::tlds_factory::get_toplevel_domains();
    // One scratch list per process, removed when the fuzzer exits.
    static const struct scratch {
        std::string path = "/tmp/fuzz_adblock_lists_" + std::to_string(::getpid()) + ".txt";
        ~scratch() { ::unlink(path.c_str()); }
    } file;
    const std::string& path = file.path;
    std::string input(reinterpret_cast<const char*>(data), size);
    auto last = input.rfind('\n');
    if (last == std::string::npos)
        return 0;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input.substr(0, last + 1);

    auto loader = zradb::loader_factory::get_loader(path, std::make_shared<quiet_logger>());
    std::vector<zradb::filter_index> bi, ei;
    std::vector<zradb::filter> bf, ef;
    loader->get_filter_indices(bi, ei, bf, ef);
    zradb::filter_set set(loader);
    set.add(bi);
    set.add(bf);

    zradb::http_message message;
    message.url = input.substr(last + 1);
    message.referer = "http://referer.test/";
    zradb::item_factory items;
    message.host = items.parse_domains(message).first;
    zradb::item it = items.construct(tlds, message);

    // The engines' deferred item must give the answer of the full one.
    zradb::item deferred = items.construct_deferred(tlds.get(), message);
    std::string source, text;
    set.contains(deferred, source, text);
    zradb::filter_set plain(loader);
    if (text != plain_search(*loader, plain, bi, bf, it))
        std::abort();
    return 0;
}
