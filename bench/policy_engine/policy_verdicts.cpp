// Writes every decision of the policy engine over the browsing mix with the
// real lists and the sample policies, one line per request, so that two
// builds can be compared byte for byte (bench/policy_engine/check_verdicts.sh):
// the policy, the request verdict, the deciding module with its texts, the
// categories, the block page (status, head and body digest) or the adapted
// request head, then the response headers step of a 200 HTML page.
//   policy_verdicts OUTPUT [COUNT]        (COUNT defaults to 12000)
#include "http/request.h"
#include "http/response.h"
#include "url_mix.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

void write_info(std::ostream& out, const br::object_info& info)
{
    out << '\t' << static_cast<std::int32_t>(info.scan_info.module) << '\t'
        << escaped(info.scan_info.result_text) << '\t' << escaped(info.scan_info.result_details) << '\t'
        << info.categories << '\t' << info.scan_flags << '\t' << info.trusted;
}

// The clock's parts of a block page (its timestamp, the milliseconds the
// check took, in the head and in the sample page's text) are masked;
// everything else must be equal.
std::string without_clock(const std::string& text)
{
    static const std::regex timestamp(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})");
    static const std::regex timing(R"(X-Halvetra-Timing: \d+)");
    static const std::regex duration(R"(checked in \d+ ms)");
    std::string masked = std::regex_replace(text, timestamp, "<time>");
    masked = std::regex_replace(masked, timing, "X-Halvetra-Timing: <ms>");
    return std::regex_replace(masked, duration, "checked in <ms> ms");
}

void write_response(std::ostream& out, const std::shared_ptr<http::response>& r)
{
    if (!r)
        return;
    std::string head;
    r->serialize_http_header(head);
    const std::string body = r->body ? without_clock(*r->body) : std::string();
    out << "\t" << r->status_code << "\t" << escaped(without_clock(head)) << "\tbody:" << body.size() << ":"
        << std::hex << fnv1a(body) << std::dec;
    // HV_VERDICTS_BODIES=1 writes the pages themselves, to see a difference.
    if (const char* bodies = std::getenv("HV_VERDICTS_BODIES"); bodies && *bodies == '1')
        out << "\t" << escaped(body);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: policy_verdicts OUTPUT [COUNT]\n";
        return 2;
    }
    const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 12000;
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("policy_verdicts_" + std::to_string(::getpid()));
    try {
        policy_bench::lay_out_root(root, true);
        const auto selector = policy_bench::engine_for(root);
        const auto mix = policy_bench::browsing_mix(policy_bench::list_hosts(), count, 11);

        // The default policy (ads only), "alice" (Sales: ads and privacy) and
        // the lab's address, in turn.
        const std::pair<const char*, const char*> users[] = {
            {"", "127.0.0.1"}, {"alice", "10.0.0.7"}, {"", "192.168.20.5"}};
        const auto page = policy_bench::html_page_head();

        std::ofstream out(argv[1], std::ios::binary);
        std::size_t blocked = 0;
        for (std::size_t n = 0; n < mix.size(); ++n) {
            const auto& [user, ip] = users[n % std::size(users)];
            br::object_info info;
            info.incident_id = n + 1;
            info.user_name = user;
            info.user_ip = ip;
            std::string member;
            const auto processor = selector->get_processor(user, ip, member);
            auto request = std::make_shared<http::request>(*mix[n]);
            const auto result = processor->process_request(br::processing_step::headers, request, info);
            const std::wstring name = processor->get_name();
            out << n << '\t' << mix[n]->uri << '\t' << std::string(name.begin(), name.end()) << '\t' << member
                << "\treq\t" << br::number(result.verdict);
            write_info(out, info);
            write_response(out, result.response);
            if (result.verdict == br::request_verdict::adapted) {
                std::string head;
                request->serialize_http_header(head);
                out << '\t' << escaped(head);
            }
            out << '\n';
            if (result.response) {
                ++blocked;
                continue;
            }
            auto response = std::make_shared<http::response>(*page);
            const auto answer =
                processor->process_response(br::processing_step::headers, request, response, info);
            out << n << "\tresp\t" << br::number(answer.verdict);
            write_info(out, info);
            write_response(out, answer.response);
            out << '\n';
        }
        std::cerr << mix.size() << " requests, " << blocked << " blocked\n";
    } catch (const std::exception& e) {
        std::cerr << "policy_verdicts: " << e.what() << '\n';
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
