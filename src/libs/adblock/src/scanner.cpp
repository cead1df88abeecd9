/*
 * Builds one engine or kernel per list kind that has files, then asks them in kind order about a
 * request or an HTML tag. The first match ends the scan and is reported as a single bit in
 * `matched`. The kind number is the shared index of the file sets, folder prefixes, engines,
 * kernels and enabled bits, so these must keep the same order. A kind without files has a null
 * slot and is skipped.
 */
#include "adblock/scanner.h"

#include "adblock/engine.h"

#include <array>
#include <stdexcept>

namespace zradb {

namespace {

constexpr std::size_t kind_count = 5;
// Indexed by kind, so the order here must follow the kind constants.
const std::array<const char*, kind_count> folder_prefixes = {"adblock_", "privacy_", "yt_comments_",
                                                             "yt_suggestions_", "yt_other_"};

// The list files of each kind, in bit order; empty for a kind without files.
std::array<std::set<std::string>, kind_count> files_by_kind(const config& settings)
{
    // This stops either scanner from being built, although the tag scanner does not pass the
    // folder on.
    if (settings.temp_folder.empty())
        throw std::runtime_error("engine_impl - temp dir is not set");
    std::array<std::set<std::string>, kind_count> files;
    files[adblock_kind] = settings.adblock_files;
    files[privacy_kind] = settings.privacy_files;
    const std::string* single[] = {&settings.yt_comments_file, &settings.yt_suggestions_file,
                                   &settings.yt_other_file};
    // Relies on the three yt kinds being numbered in a row in the order of `single`: i = 2 must
    // land on the kind of yt_other_file.
    for (std::size_t i = 0; i < 3; ++i)
        if (!single[i]->empty())
            files[yt_comments_kind + i].insert(*single[i]);
    return files;
}

class url_scanner_impl final : public url_scanner {
public:
    explicit url_scanner_impl(const config& settings)
    {
        auto files = files_by_kind(settings);
        // A failure leaves the constructor; the engines built so far go with
        // it, and their temporary copies with them.
        for (std::size_t kind = 0; kind < kind_count; ++kind)
            if (!files[kind].empty())
                engines_[kind] = engine_wrapper_factory::get_instance(settings.temp_folder,
                                                                      folder_prefixes[kind], files[kind]);
    }

    ~url_scanner_impl() override
    {
        // The test comes before the decrement, so the body sees 4 down to 0 and the unsigned
        // counter never wraps inside it. Engines are released in the reverse of their building
        // order.
        for (std::size_t kind = kind_count; kind-- > 0;)
            engines_[kind].reset();
    }

    // An empty first string from an engine means no match, and the next enabled kind is asked.
    // With no match at all, both returned strings are empty and `matched` has no bit set.
    std::pair<std::string, std::string> scan(const list_kinds& enabled, const http_message& message,
                                             list_kinds& matched) override
    {
        matched.reset();
        // Built once and handed to each engine asked during this scan.
        request_context request(message);
        for (std::size_t kind = 0; kind < kind_count; ++kind) {
            if (!enabled.test(kind) || !engines_[kind])
                continue;
            auto answer = engines_[kind]->analyze_request(request);
            if (!answer.first.empty()) {
                matched.set(kind);
                return answer;
            }
        }
        return {};
    }

private:
    std::array<std::shared_ptr<iengine>, kind_count> engines_;
};

class tag_scanner_impl final : public tag_scanner {
public:
    explicit tag_scanner_impl(const config& settings)
    {
        auto files = files_by_kind(settings);
        for (std::size_t kind = 0; kind < kind_count; ++kind)
            if (!files[kind].empty())
                kernels_[kind] = response::kernel_factory::get_instance(files[kind]);
    }

    ~tag_scanner_impl() override
    {
        for (std::size_t kind = kind_count; kind-- > 0;)
            kernels_[kind].reset();
    }

    // Just the result 1 counts as a match; with another value the search goes on. The same `info`
    // goes to each kernel asked, so it is shared between kinds.
    std::int32_t scan(const list_kinds& enabled, const response::document_properties& page,
                      const response::html_tag& tag, response::additional_info& info,
                      list_kinds& matched) override
    {
        matched.reset();
        for (std::size_t kind = 0; kind < kind_count; ++kind) {
            if (!enabled.test(kind) || !kernels_[kind])
                continue;
            if (kernels_[kind]->analyze(page, tag, info) == 1) {
                matched.set(kind);
                return 1;
            }
        }
        return 0;
    }

private:
    std::array<std::shared_ptr<response::ikernel>, kind_count> kernels_;
};

} // namespace

std::shared_ptr<url_scanner> scanner_factory::get_url_scanner(const config& settings)
{
    return std::make_shared<url_scanner_impl>(settings);
}

std::shared_ptr<tag_scanner> scanner_factory::get_tag_scanner(const config& settings)
{
    return std::make_shared<tag_scanner_impl>(settings);
}

} // namespace zradb
