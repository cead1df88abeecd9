#include "adblock/engine.h"

#include "adblock/filter_set.h"
#include "adblock/logger.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zradb {

namespace fs = std::filesystem;

const item& request_context::get_item(const std::shared_ptr<itlds>& tlds)
{
    if (!item_)
        item_ = item_factory().construct_deferred(tlds.get(), message);
    return *item_;
}

engine_answer iengine::analyze(const http_message& message)
{
    request_context request(message);
    return analyze_request(request);
}

namespace {

// The block and exception filters of one list file.
class engine_impl final : public iengine {
public:
    explicit engine_impl(std::shared_ptr<iloader> loader)
        : loader_(std::move(loader)), block_set_(loader_), exception_set_(loader_)
    {
        registered_domains_ = tlds_factory::get_toplevel_domains();
        std::vector<filter_index> block_indices, exception_indices;
        std::vector<filter> block_filters, exception_filters;
        loader_->get_filter_indices(block_indices, exception_indices, block_filters, exception_filters);
        block_set_.add(block_indices);
        block_set_.add(block_filters);
        exception_set_.add(exception_indices);
        exception_set_.add(exception_filters);
    }

    engine_answer analyze_request(request_context& request) override
    {
        const item& it = request.get_item(registered_domains_);
        std::string source, text;
        if (!block_set_.contains(it, source, text))
            return {};
        std::string ignored_source, ignored_text;
        if (exception_set_.contains(it, ignored_source, ignored_text))
            return {};
        if (text.size() > max_reported_filter)
            text.resize(max_reported_filter);
        return {std::move(source), std::move(text)};
    }

private:
    std::shared_ptr<iloader> loader_;
    filter_set block_set_;
    filter_set exception_set_;
    std::shared_ptr<itlds> registered_domains_;
};

class compound_engine final : public iengine {
public:
    explicit compound_engine(const std::vector<std::shared_ptr<iloader>>& loaders)
    {
        for (const auto& loader : loaders)
            engines_.push_back(std::make_shared<engine_impl>(loader));
    }

    engine_answer analyze_request(request_context& request) override
    {
        for (const auto& engine : engines_) {
            auto answer = engine->analyze_request(request);
            if (!answer.first.empty())
                return answer;
        }
        return {};
    }

private:
    std::vector<std::shared_ptr<iengine>> engines_;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Removes a folder (and everything below it) unless released; errors are ignored.
class folder_guard {
public:
    explicit folder_guard(fs::path path) : path_(std::move(path)) {}
    ~folder_guard()
    {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    folder_guard(const folder_guard&) = delete;
    folder_guard& operator=(const folder_guard&) = delete;
    fs::path release() { return std::exchange(path_, fs::path()); }

private:
    fs::path path_;
};

// Works on private copies of the list files so that a downloaded list can be
// replaced while the engine still reads filters from its copy.
class easylist_tempdir_wrapper final : public iengine {
public:
    easylist_tempdir_wrapper(const std::string& temp_folder, const std::string& prefix,
                             const std::set<std::string>& files)
    {
        if (files.empty()) {
            engine_ = engine_factory::get_instance({});
            return;
        }
        fs::path source = fs::path(*files.begin()).parent_path();
        std::string name = prefix + boost::uuids::to_string(boost::uuids::random_generator()());
        fs::path destination = fs::path(temp_folder) / name;
        if (!fs::is_directory(source))
            throw std::runtime_error("source either does not exist or is not a folder");
        if (fs::exists(destination))
            throw std::runtime_error("destination folder already exists");
        if (!fs::create_directory(destination))
            throw std::runtime_error("cannot create destination folder");
        folder_guard guard(destination);

        // Each configured file is copied by its full path into a numbered
        // sub-folder of its own, so files of the same name from different
        // folders neither replace nor hide each other, and the copy keeps the
        // file's name (the list's source name).
        std::vector<std::shared_ptr<iloader>> loaders;
        std::size_t number = 0;
        for (const auto& file : files) {
            fs::path from(file);
            if (!fs::is_regular_file(from))
                continue; // an absent list is skipped
            fs::path folder = destination / std::to_string(number++);
            fs::create_directory(folder);
            fs::path copy = folder / from.filename();
            fs::copy_file(from, copy);
            // A list replaced by binary data would parse into filters that
            // block at random; the reload fails instead and the engines in
            // use keep serving.
            if (!is_text_list(read_file(copy)))
                throw std::runtime_error("zradb::engine - list file is not text: " + file);
            loaders.push_back(loader_factory::get_loader(copy.string(), std::make_shared<zrs::logger>()));
        }
        engine_ = engine_factory::get_instance(loaders);
        folder_ = guard.release();
    }

    ~easylist_tempdir_wrapper() override
    {
        engine_.reset(); // closes the copies before they are removed
        if (!folder_.empty()) {
            std::error_code ec;
            fs::remove_all(folder_, ec);
        }
    }

    engine_answer analyze_request(request_context& request) override
    {
        return engine_->analyze_request(request);
    }

private:
    std::shared_ptr<iengine> engine_;
    fs::path folder_;
};

} // namespace

std::shared_ptr<iengine> engine_factory::get_instance(const std::vector<std::shared_ptr<iloader>>& loaders)
{
    return std::make_shared<compound_engine>(loaders);
}

std::shared_ptr<iengine> engine_wrapper_factory::get_instance(const std::string& temp_folder,
                                                              const std::string& prefix,
                                                              const std::set<std::string>& files)
{
    return std::make_shared<easylist_tempdir_wrapper>(temp_folder, prefix, files);
}

} // namespace zradb
