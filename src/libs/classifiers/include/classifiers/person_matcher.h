#pragma once

#include "classifiers/image_features.h"
#include "classifiers/image_histogram.h"
#include "classifiers/nu_svm_classifier.h"

#include <cstdio>
#include <memory>
#include <string>

namespace adult::image {

class imatcher {
public:
    virtual ~imatcher() = default;
    // True when the JPEG file at `path` is judged adult; false otherwise and
    // on every error.
    virtual bool is_person(const std::string& path) = 0;
};

// Judges JPEG images by skin colour, skin regions and an SVM. Read-only
// after `initialize`; `is_person` may run on any number of threads at once.
class person_matcher final : public imatcher {
public:
    // Images above this many pixels are not judged (answer false).
    static constexpr std::uint64_t default_max_pixels = 50'000'000;

    explicit person_matcher(std::uint64_t max_pixels = default_max_pixels);

    // Reads the skin histogram file and the SVM model file. Throws
    // std::runtime_error for a histogram file that cannot be used and dlib's
    // serialization_error for a model that cannot be read.
    void initialize(const std::string& skin_histogram_path, const std::string& model_path);

    bool is_person(const std::string& path) override;

    // As `is_person`, on an open JPEG stream.
    bool is_person(std::FILE* jpeg) const;

    // The features of a JPEG stream; false when it cannot be decoded or is
    // too large.
    bool features_of(std::FILE* jpeg, features& out) const;

    const feature_extractor& extractor() const { return extractor_; }
    const nu_smv_adult_classifier& classifier() const { return classifier_; }

private:
    std::uint64_t max_pixels_;
    double reserved_ = 0;
    histogram skin_histogram_;
    histogram non_skin_histogram_;
    double skin_prior_ = 0;
    double non_skin_prior_ = 1;
    feature_extractor extractor_;
    nu_smv_adult_classifier classifier_;
};

struct matcher_factory {
    // A matcher with both files read; errors of `initialize` propagate.
    static std::shared_ptr<imatcher> get(const std::string& skin_histogram_path,
                                         const std::string& model_path);
};

} // namespace adult::image
