// Trains the image SVM on synthetic images and saves it with dlib.
#include "classifier_fixtures.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: train_image_model <skin histogram file> <output model file>\n";
        return 2;
    }
    try {
        fixtures::train_image_model(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
