// Scrambles a plain text-classifier model file as the loader expects it
// (and unscrambles a scrambled one: the operation is its own inverse).
#include "classifier_fixtures.h"
#include "classifiers/text_model_loader.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: scramble_model <input file> <output file>\n";
        return 2;
    }
    try {
        std::string bytes = fixtures::read_file(argv[1]);
        text_classifier::stream_opener::scramble(bytes);
        fixtures::write_file(argv[2], bytes);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
