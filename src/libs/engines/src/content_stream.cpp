/*
 * Loads a signature database once, then identifies data in two stages. Elements with byte patterns
 * go to the binary analyzer and the others to the textual one. The textual stage is skipped when a
 * binary score is decisive; otherwise the best score of both stages wins.
 */
#include "engines/content_analyzers.h"
#include "engines/content_engines.h"
#include "engines/content_loader.h"

namespace vq::content {

namespace {

constexpr std::uint32_t text_stage_threshold = 80;

// The storage is complete when the constructor returns and is never changed
// afterwards, so analyze() needs no lock: concurrent callers read only.
class stream final : public stream_engine {
public:
    explicit stream(const std::string& path)
    {
        auto built = std::make_shared<storage>();
        {
            loader rows(path);
            rows.read([&](element&& e) {
                if (e.patterns.empty())
                    built->textual.add(e);
                else
                    built->binary.add(std::move(e));
            });
        } // the database is closed before the detector is used
        storage_ = std::move(built);
    }

    detection analyze(const std::string& file_name, const std::string& data) const override
    {
        if (data.empty())
            return {std::string(), 0};
        // The binary stage sees only the first head_limit bytes, while the textual stage below
        // gets all the data.
        const std::string_view head(data.data(), std::min(data.size(), binary_analyzer::head_limit));
        const auto& list = storage_->binary.list_for(static_cast<unsigned char>(head.front()));
        auto found = storage_->binary.analyze_list(list, file_name, head);

        bool decisive = false;
        // A full pattern match alone scores 75 and still lets the textual stage run; with a
        // matching extension it scores 100 and skips it.
        for (const auto& c : found)
            decisive = decisive || c.second > text_stage_threshold;
        if (!decisive) {
            auto text = storage_->textual.analyze_impl(file_name, data);
            found.insert(found.end(), text.begin(), text.end());
        }

        const detection* best = nullptr;
        // The strict comparison keeps the earlier candidate on a tie, so a binary result beats a
        // textual one of equal score.
        for (const auto& c : found)
            if (!best || c.second > best->second)
                best = &c;
        return best ? *best : detection{std::string(), 0};
    }

private:
    std::shared_ptr<const storage> storage_;
};

} // namespace

std::shared_ptr<stream_engine> factory::get_stream_engine(const std::string& path)
{
    return std::make_shared<stream>(path);
}

} // namespace vq::content
