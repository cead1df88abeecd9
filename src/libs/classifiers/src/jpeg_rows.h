#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace adult::image {

// Receives a decoded JPEG image row by row, as 8-bit RGB.
class row_sink {
public:
    // The image's size, before any pixel is decoded; false refuses the image.
    virtual bool start(std::size_t width, std::size_t height) = 0;
    virtual void row(const unsigned char* rgb) = 0;

protected:
    ~row_sink() = default;
};

// Decodes a JPEG stream with libjpeg: grey images come out with three equal
// channels, CMYK (and YCCK) images through Boost.GIL's default conversion;
// other colour spaces are refused. False on any decoding error.
// `memory_limit` bounds libjpeg's own allocations (whole-image buffers of
// progressive images).
bool read_jpeg_rows(std::FILE* file, row_sink& sink, std::size_t memory_limit = std::size_t{768} << 20);

} // namespace adult::image
