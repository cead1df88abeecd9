// Writes the synthetic skin histogram file used by the tests.
#include "classifier_fixtures.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_skin_histogram <output file>\n";
        return 2;
    }
    fixtures::write_file(argv[1], fixtures::skin_histogram_text());
    return 0;
}
