/*
 * Turns eight image features into a yes or no with a nu-SVM from dlib that has a radial basis
 * kernel. add_sample() collects labelled examples, and train() normalises them, prints a parameter
 * search and fits the final function. That function, together with its normaliser, is what load()
 * and save() exchange with a file. decision_value() evaluates it and is_adult() takes the sign, so
 * one of train() and load() has to come first.
 */
#include "classifiers/nu_svm_classifier.h"

#include <cmath>
#include <dlib/svm.h>
#include <iostream>

namespace adult::image {

using sample_type = dlib::matrix<double, 8, 1>;
using kernel_type = dlib::radial_basis_kernel<sample_type>;
using function_type = dlib::normalized_function<dlib::decision_function<kernel_type>>;

struct nu_smv_adult_classifier::impl {
    dlib::svm_nu_trainer<kernel_type> trainer;
    std::vector<sample_type> samples;
    std::vector<double> labels;
    function_type function;
};

namespace {

// The SVM's inputs are in an order of their own.
sample_type sample_of(const features& f)
{
    // A saved model knows its inputs by position only, so this order must stay as it was when the
    // model was trained.
    sample_type s;
    s(0) = f.mean_skin_probability;
    s(1) = f.height;
    s(2) = f.width;
    s(3) = f.regions;
    s(4) = f.unknown_percent;
    s(5) = f.skin_percent;
    s(6) = f.largest_region;
    s(7) = f.large_regions;
    return s;
}

} // namespace

nu_smv_adult_classifier::nu_smv_adult_classifier() : impl_(std::make_unique<impl>())
{
    impl_->trainer.set_kernel(kernel_type(0.1));
    impl_->trainer.set_nu(0.1);
    impl_->trainer.set_cache_size(200);
    impl_->trainer.set_epsilon(0.001);
    impl_->function.function.kernel_function = kernel_type(0.1);
    impl_->function.function.b = 0;
}

nu_smv_adult_classifier::~nu_smv_adult_classifier() = default;

// dlib's trainer expects the labels +1 and -1; a positive decision value later stands for +1.
void nu_smv_adult_classifier::add_sample(const features& f, int label)
{
    impl_->samples.push_back(sample_of(f));
    impl_->labels.push_back(static_cast<double>(label));
}

void nu_smv_adult_classifier::train()
{
    auto& samples = impl_->samples;
    auto& labels = impl_->labels;
    dlib::vector_normalizer<sample_type> normalizer;
    normalizer.train(samples);
    for (auto& s : samples) {
        s = normalizer(s);
    }
    // Shuffles samples and labels together, so that the folds of the cross validation do not
    // depend on the order of adding.
    dlib::randomize_samples(samples, labels);
    // The balance of the two classes limits nu; dlib rejects larger values.
    const double max_nu = dlib::maximum_nu(labels);
    auto& trainer = impl_->trainer;
    for (double gamma = 0.00001; gamma <= 1; gamma *= 5) {
        for (double nu = 0.00001; nu <= max_nu; nu *= 5) {
            trainer.set_kernel(kernel_type(gamma));
            trainer.set_nu(nu);
            try {
                const auto accuracy = dlib::cross_validate_trainer(trainer, samples, labels, 3);
                std::cout << "gamma: " << gamma << "    nu: " << nu
                          << "    cross validation accuracy: " << accuracy(0) << ' ' << accuracy(1) << '\n';
            } catch (const dlib::invalid_nu_error&) {
                // A nu too large for one of the folds is passed over.
            }
        }
    }
    // The search above only prints its accuracies. These fixed values are used whatever it shows;
    // 0.15625 is the grid's seventh step, 0.00001 * 5^6.
    trainer.set_kernel(kernel_type(0.15625));
    trainer.set_nu(0.15625);
    impl_->function.normalizer = normalizer;
    impl_->function.function = trainer.train(samples, labels);
}

double nu_smv_adult_classifier::decision_value(const features& f) const
{
    // Normalised here rather than by the stored normaliser, which writes to
    // a member of its own on every call and so cannot be shared by threads.
    const auto& normalizer = impl_->function.normalizer;
    // Nothing trained or loaded yet: NaN, which is_adult() takes as no.
    if (normalizer.means().size() != 8 || normalizer.std_devs().size() != 8) {
        return std::nan("");
    }
    sample_type s = sample_of(f);
    for (long i = 0; i < 8; ++i) {
        // dlib keeps the reciprocals of the standard deviations here, hence the multiplication.
        s(i) = (s(i) - normalizer.means()(i)) * normalizer.std_devs()(i);
    }
    // The inner function, without the normaliser, as `s` is normalised already.
    return impl_->function.function(s);
}

bool nu_smv_adult_classifier::is_adult(const features& f) const
{
    const double value = decision_value(f);
    return value > 0; // false for NaN too
}

void nu_smv_adult_classifier::load(const std::string& path)
{
    // Read into a local first: if reading throws, the present model stays as it was.
    function_type loaded;
    dlib::deserialize(path) >> loaded;
    impl_->function = loaded;
}

void nu_smv_adult_classifier::save(const std::string& path) const
{
    dlib::serialize(path) << impl_->function;
}

} // namespace adult::image
