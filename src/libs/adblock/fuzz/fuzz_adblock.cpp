// Filter lines and request URLs from the fuzzer: the first line of the input
// is a filter line, the rest the request URL. Besides not crashing, the
// pattern walker must agree with the filter's regular expression.
#include "adblock/filter.h"
#include "adblock/filter_set.h"
#include "adblock/item.h"
#include "adblock/tlds.h"

#include <boost/regex.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class no_file_loader final : public zradb::iloader {
public:
    bool get_filter_indices(std::vector<zradb::filter_index>&, std::vector<zradb::filter_index>&,
                            std::vector<zradb::filter>&, std::vector<zradb::filter>&) override
    {
        return true;
    }
    bool get_filter_by(zradb::filter_index&) override { return false; }
    std::string get_source_name() const override { return "fuzz.txt"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto tlds = zradb::tlds_factory::get_toplevel_domains();
    static zradb::filter_parser parser("fuzz.txt");
    std::string input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    std::string line = input.substr(0, nl);
    std::string url = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    zradb::to_lower_ascii(line);

    std::vector<std::shared_ptr<zradb::expression_info>> records;
    parser.parse_expression_info(line, 0, records);

    zradb::http_message message;
    message.url = url;
    message.referer = url;
    zradb::item_factory items;
    message.host = items.parse_domains(message).first;
    zradb::item it = items.construct(tlds, message);

    zradb::filter f;
    if (!parser.parse_expression(line, f))
        return 0;
    zradb::filter_set set(std::make_shared<no_file_loader>());
    set.add(std::vector<zradb::filter>{f});
    std::string source, text;
    bool found = set.contains(it, source, text);

    if (!(f.flags & zradb::simple) && !it.url.empty()) {
        zradb::filter bare = f; // options aside, only the pattern decides
        bare.options = zradb::filter_options();
        std::string address = it.url;
        if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0)
            address = "http://" + address;
        try {
            boost::regex expression(f.pattern, boost::regex::perl | boost::regex::icase);
            bool expected = boost::regex_search(address, expression);
            if (set.match_filter(it, bare) != expected)
                std::abort();
        } catch (const std::runtime_error&) {
            // complexity limit of the expression library: nothing to compare
        }
    }
    (void)found;
    return 0;
}
