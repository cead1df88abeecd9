/*
 * Builds the filter's engines from one service_config and hands out copies of the set. The
 * constructor does all the loading: it fills a local engines record step by step, skips optional
 * engines whose setting is empty, and moves the record into the member once the last step has
 * succeeded. Steps that load from configured files run through naming, so a failure carries the
 * paths involved. get_engines copies the record under the mutex; the copies share ownership, so a
 * caller can go on using an engine after the service itself is gone.
 */
#include "kernel_service/service.h"

#include "adblock/scanner.h"
#include "classifiers/person_matcher.h"
#include "classifiers/phrase_loader.h"
#include "classifiers/phrase_matcher.h"
#include "engines/content_engines.h"
#include "history/graylist.h"
#include "kernel_service/folder_copies.h"
#include "kernel_service/yt_logger.h"
#include "lists/hashed_list.h"
#include "naming.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace hv {
namespace {

// Gives naming the vector it takes, in the set's sorted order, so the paths in a message come out
// sorted too. A set iterator does not convert to a string, so the braces select the range
// constructor.
std::vector<std::string> listed(const std::set<std::string>& files)
{
    return {files.begin(), files.end()};
}

class service_impl final : public service {
public:
    // An exception from a step leaves the constructor, so no half-filled service exists; the
    // engines built up to then are released with the local record.
    explicit service_impl(const service_config& config)
    {
        std::lock_guard<std::mutex> guard(mutex);
        hv::engines built;

        zradb::config lists;
        lists.temp_folder = config.temp_dir;
        lists.adblock_files = config.adblock_files;
        lists.privacy_files = config.privacy_files;
        lists.yt_comments_file = config.yt_comments_file;
        lists.yt_suggestions_file = config.yt_suggestions_file;
        lists.yt_other_file = config.yt_other_file;
        // Both scanners load from the same lists record, so a failure of either names the same
        // files. An unset yt file adds an empty string, which naming skips: with a.txt and b.txt
        // configured, "bad rule" becomes "bad rule (a.txt, b.txt)".
        std::vector<std::string> list_files = listed(config.adblock_files);
        list_files.insert(list_files.end(), config.privacy_files.begin(), config.privacy_files.end());
        list_files.insert(list_files.end(),
                          {config.yt_comments_file, config.yt_suggestions_file, config.yt_other_file});
        // Without a working folder the scanners fail for that reason, not for a list file.
        if (config.temp_dir.empty())
            list_files.clear();
        built.url_scanner =
            naming(list_files, [&] { return zradb::scanner_factory::get_url_scanner(lists); });
        built.tag_scanner =
            naming(list_files, [&] { return zradb::scanner_factory::get_tag_scanner(lists); });

        if (!config.categories_db.empty())
            built.categories = naming({config.categories_db}, [&] {
                return std::make_shared<categories_wrapper>(config.temp_dir, config.categories_db);
            });
        if (!config.custom_dirs.empty())
            built.custom = naming(listed(config.custom_dirs), [&] {
                return std::make_shared<custom_wrapper>(config.temp_dir, config.custom_dirs);
            });
        // Just the first entry goes to the engine, so that is the one path a failure can name.
        if (!config.content_dbs.empty()) {
            const std::string& first = *config.content_dbs.begin();
            built.content = naming({first}, [&] { return vq::content::factory::get_stream_engine(first); });
        }
        if (!config.phrases_files.empty())
            built.phrases = naming(listed(config.phrases_files), [&] {
                // The loader runs inside the lambda as well, so a failure while reading the files
                // gets their names just like one in the matcher.
                return adult::phrases::matcher_factory::get_matcher(
                    adult::phrases::loader_factory::get_loader(config.phrases_files),
                    config.phrases_count_type);
            });
        // Only with both files; one alone is no image matcher and no failure.
        if (!config.image_classifier_file.empty() && !config.image_skin_model_file.empty())
            built.image = naming({config.image_skin_model_file, config.image_classifier_file}, [&] {
                return adult::image::matcher_factory::get(config.image_skin_model_file,
                                                          config.image_classifier_file);
            });
        if (!config.iwf_files.empty())
            built.iwf = naming(listed(config.iwf_files), [&] {
                return blacklist::matcher_factory::get_matcher(
                    blacklist::loader_factory::get_loader(config.iwf_files));
            });
        if (!config.ctiru_files.empty())
            built.ctiru = naming(listed(config.ctiru_files), [&] {
                return blacklist::matcher_factory::get_matcher(
                    blacklist::loader_factory::get_loader(config.ctiru_files));
            });
        built.graylist = history::graylist_factory::get_instance(config.bypass_tokens);
        // A bad seed file is logged by the client and skipped, never fatal.
        built.yt_finder =
            yt::factory::create(config.ytgd_port, config.yt_seed_file, std::make_shared<yt::logger>());

        engines = std::move(built);
    }
    service_impl(const service_impl&) = delete;
    service_impl& operator=(const service_impl&) = delete;

    ~service_impl() override
    {
        // Reverse order of construction.
        engines.yt_finder.reset();
        engines.graylist.reset();
        engines.ctiru.reset();
        engines.iwf.reset();
        engines.custom.reset();
        engines.categories.reset();
        engines.image.reset();
        engines.phrases.reset();
        engines.content.reset();
        engines.tag_scanner.reset();
        engines.url_scanner.reset();
    }

    hv::engines get_engines() const override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return engines;
    }

private:
    // Mutable because get_engines is const and still has to lock it.
    mutable std::mutex mutex;
    hv::engines engines;
};

} // namespace

// Each call loads a new set of engines; nothing is cached between calls, and an exception from the
// constructor reaches the caller.
std::shared_ptr<service> service_factory::get_instance(const service_config& config)
{
    return std::make_shared<service_impl>(config);
}

} // namespace hv
