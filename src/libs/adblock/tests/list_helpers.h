/*
 * Gives the tests a list file in ready-to-ask form and requests to ask it about. load sends a path
 * through the loader and sorts the result into one set of blocking filters and one of exceptions;
 * make_item builds the item to pass to either set.
 */
#pragma once
// Small lists written to a temporary folder, loaded as the list engines do.

#include "adblock/filter_set.h"
#include "adblock/item.h"
#include "adblock/loader.h"
#include "hv_test/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace adblock_test {

using hv_test::temp_dir;

struct recording_logger final : zradb::ilogger {
    void warning(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

// Both sets share the one loader, and the index vectors stay here so that a test can walk the
// entries itself.
struct loaded_list {
    std::shared_ptr<zradb::iloader> loader;
    std::vector<zradb::filter_index> block_indices, exception_indices;
    std::vector<zradb::filter> block_filters, exception_filters;
    std::unique_ptr<zradb::filter_set> blocks, exceptions;
};

inline loaded_list load(const std::string& path, std::shared_ptr<zradb::ilogger> logger = nullptr)
{
    if (!logger)
        logger = std::make_shared<recording_logger>();
    loaded_list l;
    l.loader = zradb::loader_factory::get_loader(path, logger);
    // Fills all four vectors in one pass, so it has to run before the add calls below.
    l.loader->get_filter_indices(l.block_indices, l.exception_indices, l.block_filters, l.exception_filters);
    l.blocks = std::make_unique<zradb::filter_set>(l.loader);
    l.blocks->add(l.block_indices);
    l.blocks->add(l.block_filters);
    l.exceptions = std::make_unique<zradb::filter_set>(l.loader);
    l.exceptions->add(l.exception_indices);
    l.exceptions->add(l.exception_filters);
    return l;
}

inline zradb::item make_item(const std::string& url, const std::string& referer = "",
                             const std::string& content_type = "")
{
    static auto tlds = zradb::tlds_factory::get_toplevel_domains();
    zradb::http_message m;
    m.url = url;
    m.referer = referer;
    m.content_type = content_type;
    zradb::item_factory f;
    // The host must be in the message before construct runs; unlike a hand-filled message, it is
    // always taken from the URL here.
    m.host = f.parse_domains(m).first;
    return f.construct(tlds, m);
}

} // namespace adblock_test
