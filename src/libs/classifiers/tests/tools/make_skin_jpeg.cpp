// Writes a synthetic JPEG for end-to-end tests: "skin" gives mostly skin-toned
// shapes (judged a person by the fixture model), "scenery" gives none.
#include "classifier_fixtures.h"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "skin" && kind != "scenery") {
        std::cerr << "usage: make_skin_jpeg skin|scenery <output file>\n";
        return 2;
    }
    try {
        const auto image =
            kind == "skin" ? fixtures::skin_image(240, 180, 42) : fixtures::scenery_image(240, 180, 43);
        fixtures::write_file(argv[2], fixtures::encode_jpeg(image));
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
