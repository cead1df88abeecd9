#include "jpeg_rows.h"

#include <boost/gil/color_convert.hpp>
#include <boost/gil/typedefs.hpp>
#include <csetjmp>
#include <jerror.h>
#include <jpeglib.h>
#include <vector>

namespace adult::image {

namespace {

struct error_manager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<error_manager*>(info->err)->jump, 1);
}

// Entropy data that ends before the image does would be filled in by the
// decoder, so a few hundred bytes could stand for megapixels of invented grey:
// such images fail. Other warnings are neither fatal nor printed.
void on_warning(j_common_ptr info, int level)
{
    const int code = info->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
        std::longjmp(reinterpret_cast<error_manager*>(info->err)->jump, 1);
    }
}

void on_message(j_common_ptr) {}

struct buffers {
    std::vector<unsigned char> raw; // a row as libjpeg gives it
    std::vector<unsigned char> rgb; // the same row in RGB, for CMYK images
};

// Only plain data lives in this frame across setjmp: a longjmp from inside
// libjpeg skips nothing that needs destroying.
bool decode(std::FILE* file, row_sink& sink, std::size_t memory_limit, buffers& rows)
{
    jpeg_decompress_struct info{};
    // Frees libjpeg's memory when the sink throws; destroying twice is harmless.
    struct release {
        jpeg_decompress_struct& info;
        ~release() { jpeg_destroy_decompress(&info); }
    } const guard{info};
    error_manager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    errors.base.emit_message = on_warning;
    errors.base.output_message = on_message;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(memory_limit);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    bool cmyk = false;
    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        info.out_color_space = JCS_RGB;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        info.out_color_space = JCS_CMYK;
        cmyk = true;
        break;
    default:
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (!sink.start(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    // libjpeg-turbo's SIMD colour conversion writes aligned rows with
    // non-temporal stores, which leave the row out of the cache just before
    // we read it; a row that starts off alignment is written normally.
    rows.raw.resize(
        static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(info.output_components) + 1);
    if (cmyk) {
        rows.rgb.resize(static_cast<std::size_t>(info.output_width) * 3);
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rows.raw.data() + 1;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) {
            break; // a suspending source only; stdio never suspends
        }
        if (cmyk) {
            const unsigned char* in = rows.raw.data() + 1;
            unsigned char* out = rows.rgb.data();
            for (JDIMENSION x = 0; x < info.output_width; ++x, in += 4, out += 3) {
                const boost::gil::cmyk8_pixel_t from(in[0], in[1], in[2], in[3]);
                boost::gil::rgb8_pixel_t to;
                boost::gil::color_convert(from, to);
                out[0] = to[0];
                out[1] = to[1];
                out[2] = to[2];
            }
            sink.row(rows.rgb.data());
        } else {
            sink.row(rows.raw.data() + 1);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace

bool read_jpeg_rows(std::FILE* file, row_sink& sink, std::size_t memory_limit)
{
    buffers rows;
    return decode(file, sink, memory_limit, rows);
}

} // namespace adult::image
