// One target for the classifiers' outside input, chosen by the first byte:
// 0 a text model file (as stored and unscrambled), 1 a skin histogram file,
// 2 a JPEG image judged by the image classifier.

#include "classifiers/image_features.h"
#include "classifiers/image_histogram.h"
#include "classifiers/person_matcher.h"
#include "classifiers/text_model_loader.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

void model_file(const std::string& bytes)
{
    // The same input is read twice, as it is and after scramble, so both the plain and the
    // transformed bytes reach the parser.
    for (bool scrambled : {false, true}) {
        std::string content = bytes;
        if (scrambled) {
            text_classifier::stream_opener::scramble(content);
        }
        text_classifier::loader reader({std::make_shared<std::istringstream>(content)});
        text_classifier::element e;
        while (reader.get_next(e)) {
            // Each element starts empty, so nothing from the previous one carries over into the
            // next read.
            e = {};
        }
    }
}

void histogram_file(const std::string& bytes)
{
    std::istringstream in(bytes);
    adult::image::histogram skin;
    adult::image::histogram other;
    // Both histograms come from the one stream, the second starting where the first stopped
    // reading. A runtime_error is the expected refusal of bad input; an exception of another type
    // escapes and ends the run.
    try {
        adult::image::histogram::deserialize(in, skin);
        adult::image::histogram::deserialize(in, other);
    } catch (const std::runtime_error&) {
        return;
    }
    // A histogram that passed its checks must serve every colour.
    const double sp = 0.5;
    // The extractor keeps references to the priors, so they need to be named variables that live
    // as long as it does.
    const double np = 0.5;
    const adult::image::feature_extractor extractor(skin, other, sp, np);
    static unsigned char pixels[256 * 3];
    for (unsigned i = 0; i < 256; ++i) {
        // Red rises while green falls and blue steps by 7 modulo 256: pixel 40 is (40, 215, 24).
        // As 7 is odd, blue takes all 256 values too.
        pixels[3 * i] = static_cast<unsigned char>(i);
        pixels[3 * i + 1] = static_cast<unsigned char>(255 - i);
        pixels[3 * i + 2] = static_cast<unsigned char>(i * 7);
    }
    // White has to be set by hand, since red and green add up to 255 throughout the ramp.
    pixels[0] = pixels[1] = pixels[2] = 255;
    extractor.extract_features_from({pixels, 16, 16, 16 * 3});
}

void jpeg_image(const std::string& bytes)
{
    // The models are read on the first call only and then serve every later input.
    static const auto matcher = [] {
        auto m = std::make_unique<adult::image::person_matcher>();
        m->initialize(HV_FIXTURES_DIR "/classifiers/image/skin_model.dat",
                      HV_FIXTURES_DIR "/classifiers/image/classifier.dat");
        return m;
    }();
    if (bytes.empty()) {
        return;
    }
    // The stream is opened for reading only, so the const_cast does not lead to writes into the
    // input.
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (file != nullptr) {
        matcher->is_person(file);
        std::fclose(file);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder gives every first byte a target: 7 selects the histogram file, as 7 % 3 is 1.
    switch (data[0] % 3) {
    case 0:
        model_file(rest);
        break;
    case 1:
        histogram_file(rest);
        break;
    default:
        jpeg_image(rest);
    }
    return 0;
}
