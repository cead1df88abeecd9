#pragma once

#include "classifiers/image_features.h"

#include <memory>
#include <string>

namespace adult::image {

class adult_classifier {
public:
    virtual void add_sample(const features& f, int label) = 0;
    virtual void train() = 0;
    virtual bool is_adult(const features& f) const = 0;

protected:
    ~adult_classifier() = default;
};

// A nu-SVM with a radial basis kernel over the eight features, with a
// normaliser of its inputs, as dlib serialises a normalized_function.
class nu_smv_adult_classifier final : public adult_classifier {
public:
    nu_smv_adult_classifier();
    ~nu_smv_adult_classifier();
    nu_smv_adult_classifier(const nu_smv_adult_classifier&) = delete;
    nu_smv_adult_classifier& operator=(const nu_smv_adult_classifier&) = delete;

    // Label +1 (adult) or -1.
    void add_sample(const features& f, int label) override;
    // Normalises the samples, prints a cross-validated grid of gamma and nu
    // on standard output, then trains with gamma 0.15625 and nu 0.15625.
    void train() override;
    // Reads only the model; safe on any number of threads at once.
    bool is_adult(const features& f) const override;

    // dlib's serialisation of the model; errors are dlib's.
    void load(const std::string& path);
    void save(const std::string& path) const;

    double decision_value(const features& f) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace adult::image
