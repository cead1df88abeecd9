// Raw request bytes through the parser, the Host rule, the static files
// (with ranges and conditions) and the router.
#include "service/rest_server.h"

#include <boost/beast/core.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

// The files are written on the first call; later calls return the same path.
std::filesystem::path public_folder()
{
    static const auto folder = [] {
        const auto root = std::filesystem::temp_directory_path() / "hv-fuzz-public";
        std::filesystem::create_directories(root / "sub");
        std::ofstream(root / "index.html") << "<html>home</html>";
        // Ten known bytes make ranges easy to follow: bytes 2-5 are "2345".
        std::ofstream(root / "sub" / "data.bin") << "0123456789";
        return root;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace service;
    // Built once and shared by all inputs; Serve is const.
    static const Handler handler(
        NewRouter(
            {{"GET", "/a/{name}", [](Response& r, Request& q, const Next&) { r.body() = q.vars["name"]; }},
             {"GET", "/b/", [](Response&, Request&, const Next&) {}}}),
        public_folder());
    http::request_parser<http::string_body> parser;
    // Lets a single put go on from the header into the body instead of stopping between them.
    parser.eager(true);
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(data, size), error);
    // Input that is malformed or ends before the message is complete stops here.
    if (error || !parser.is_done())
        return 0;
    Request request;
    request.message = parser.release();
    if (SplitTarget(View(request.message.target()), request.path, request.raw_query))
        return 0;
    Response response{http::status::ok, 11};
    handler.Serve(request, response, 8080);
    (void)QueryValue(request.raw_query, "id");
    return 0;
}
