/*
 * Decides whether a JPEG shows what the trained classifier looks for. read_jpeg_rows() pushes
 * decoded rows into a feature_sink, whose accumulator gathers the features, and the classifier
 * judges those. initialize() must succeed before the first match, because it loads the histograms,
 * the priors, the extractor's tables and the model.
 */
#include "classifiers/person_matcher.h"

#include "jpeg_rows.h"

#include <fstream>
#include <optional>
#include <stdexcept>

namespace adult::image {

namespace {

// The accumulator exists only after start() has accepted the size; row() and finish() use it
// without a test, so finish() may be called only after a successful read.
class feature_sink final : public row_sink {
public:
    feature_sink(const feature_extractor& extractor, std::uint64_t max_pixels)
        : extractor_(extractor), max_pixels_(max_pixels)
    {
    }

    bool start(std::size_t width, std::size_t height) override
    {
        // Sizes in 64 bits; very large images are not judged at all.
        if (static_cast<std::uint64_t>(width) * height > max_pixels_) {
            return false;
        }
        acc_.emplace(extractor_, width, height);
        return true;
    }

    void row(const unsigned char* rgb) override { acc_->add_row(rgb); }

    features finish() const { return acc_->finish(); }

private:
    const feature_extractor& extractor_;
    std::uint64_t max_pixels_;
    std::optional<feature_extractor::accumulator> acc_;
};

} // namespace

// The extractor is bound to histograms and priors that are not loaded yet; initialize() prepares
// it again.
person_matcher::person_matcher(std::uint64_t max_pixels)
    : max_pixels_(max_pixels), extractor_(skin_histogram_, non_skin_histogram_, skin_prior_, non_skin_prior_)
{
}

void person_matcher::initialize(const std::string& skin_histogram_path, const std::string& model_path)
{
    {
        std::ifstream in(skin_histogram_path);
        int version = 0;
        in >> version;
        if (version != histogram::version) {
            throw std::runtime_error("Unsupported version of model: " + std::to_string(version) + ".");
        }
        in >> reserved_;
        // Tells the error message below which of the two histograms was being read.
        const char* which = "skin";
        try {
            histogram::deserialize(in, skin_histogram_);
            which = "non-skin";
            histogram::deserialize(in, non_skin_histogram_);
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // Version errors go on unchanged; the others gain the file's path.
            if (what.rfind("Unsupported version", 0) == 0) {
                throw;
            }
            throw std::runtime_error("adult::image::person_matcher::initialize - skin histogram file " +
                                     skin_histogram_path + ", " + which + " histogram: " + what);
        }
        // Weights of 300 and 700 give priors of 0.3 and 0.7.
        skin_prior_ = static_cast<double>(skin_histogram_.prior_weight) /
                      (static_cast<double>(skin_histogram_.prior_weight) + non_skin_histogram_.prior_weight);
        non_skin_prior_ = 1 - skin_prior_;
    }
    // Has to follow the priors, since the tables hold probabilities worked out from them.
    extractor_.prepare();
    classifier_.load(model_path);
}

bool person_matcher::features_of(std::FILE* jpeg, features& out) const
{
    // A fresh sink for each image keeps this method const; `out` is written only on success.
    feature_sink sink(extractor_, max_pixels_);
    if (!read_jpeg_rows(jpeg, sink)) {
        return false;
    }
    out = sink.finish();
    return true;
}

// A refused or broken image and any exception all count as no match.
bool person_matcher::is_person(std::FILE* jpeg) const
{
    try {
        features f;
        return features_of(jpeg, f) && classifier_.is_adult(f);
    } catch (...) {
        return false;
    }
}

bool person_matcher::is_person(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    // This overload lets no exception out, so the file is closed on each path.
    const bool adult = is_person(file);
    std::fclose(file);
    return adult;
}

// A failing initialize() throws from here, so no half-loaded matcher is handed out.
std::shared_ptr<imatcher> matcher_factory::get(const std::string& skin_histogram_path,
                                               const std::string& model_path)
{
    auto matcher = std::make_shared<person_matcher>();
    matcher->initialize(skin_histogram_path, model_path);
    return matcher;
}

} // namespace adult::image
