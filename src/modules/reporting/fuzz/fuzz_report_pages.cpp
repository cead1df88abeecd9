// Feeds arbitrary bytes to the two parsers of the reports that read outside
// text: a watch page as the video site answered it, and a stored query
// string as a search engine's user sent it. The first line of the input is
// the query string, the rest the page.
#include "templates/search_terms.h"
#include "templates/video.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    common::ConfigureLogging(nullptr, {"reporting"}, common::LogLevel::Critical);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string query = input.substr(0, newline);
    const auto term = reporting::searchQueryParse(query, "q");
    // Decoding never grows a text.
    if (term.size() > query.size())
        std::abort();
    reporting::PageAnswer answer;
    answer.url = "https://site/watch?v=x";
    answer.body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    auto title = reporting::parse(answer);
    if (!title.error && title.value.size() > 4 * answer.body->size())
        std::abort();
    return 0;
}
