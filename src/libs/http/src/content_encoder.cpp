/*
 * Packs and unpacks message bodies as gzip or brotli, with the codec picked from a coding name.
 * The gzip side passes the body through a work file, because zlib's gz* calls work on a
 * descriptor: one side writes the file, the offset is rewound, and the other side reads it. The
 * brotli side works on memory buffers, growing the output buffer when decoding runs out of room.
 * Guards own descriptors and zlib handles, so an early return on failure still closes them, and
 * failures inside the codecs, exceptions included, come back as null.
 */
#include "http/content_encoder.h"

#include "work_file.h"

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace http {

namespace {

constexpr std::size_t block_size = 4096;
// gzwrite takes an unsigned length and returns an int: stay well inside both.
constexpr std::size_t max_gzwrite_slice = 1u << 30;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims both ends and lowers ASCII letters, so " GZip\t" becomes "gzip". Space inside the text
// stays, so a list such as "gzip, br" matches no codec.
std::string normalised_coding(const std::string& coding)
{
    std::string_view v(coding);
    while (!v.empty() && is_space(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_space(v.back()))
        v.remove_suffix(1);
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Owns one descriptor and closes it on scope exit; a negative value means there is nothing to
// close. Copying is barred because two owners would close the same number twice.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership without closing, for the moment a zlib handle takes the descriptor over.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Owns a zlib file handle. Closing the handle also closes the descriptor given to gzdopen, so that
// descriptor must have no other owner by then.
class gz_guard {
public:
    explicit gz_guard(gzFile f) : f_(f) {}
    gz_guard(const gz_guard&) = delete;
    gz_guard& operator=(const gz_guard&) = delete;
    ~gz_guard()
    {
        if (f_ != nullptr)
            gzclose(f_);
    }
    gzFile get() const { return f_; }
    // Clears the member before closing, so the destructor cannot close again even when gzclose
    // reports an error. Callers that need the result use this instead of the destructor, which
    // drops it.
    int close() { return gzclose(std::exchange(f_, nullptr)); }

private:
    gzFile f_;
};

// Repeats until every byte is written, since write may accept only part of the data; a call
// interrupted by a signal is tried again.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends from the current offset to the end of the file. On failure `out` may already hold part
// of the data, so the caller must discard it.
bool read_all(int fd, std::string& out)
{
    char block[block_size];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(block, static_cast<std::size_t>(n));
    }
}

} // namespace

std::shared_ptr<content_encoder> content_encoder_factory::get_instance(const std::string& coding,
                                                                       const std::string& folder)
{
    const std::string name = normalised_coding(coding);
    if (name == "gzip")
        return std::make_shared<gzip_encoder>(folder);
    if (name == "br")
        return std::make_shared<brotli_encoder>(folder);
    return nullptr;
}

// ---- gzip -------------------------------------------------------------------

std::string gzip_encoder::generate_path(const std::string& folder)
{
    boost::uuids::random_generator generator; // a fresh generator for each name
    return folder + "/" + boost::uuids::to_string(generator()) + ".gz";
}

std::shared_ptr<std::string> gzip_encoder::pack(std::shared_ptr<const std::string> body)
{
    return pack(folder, body);
}

std::shared_ptr<std::string> gzip_encoder::unpack(std::shared_ptr<const std::string> body)
{
    return unpack(folder, body);
}

std::shared_ptr<std::string> gzip_encoder::unpack(const std::string& folder,
                                                  const std::shared_ptr<const std::string>& body)
{
    // The limit is inclusive: 10485760 bytes are accepted, one more gives null before a work file
    // is made.
    if (!body || body->size() > max_input)
        return nullptr;
    try {
        // Declared before the guards, so it is destroyed after them, once the descriptor is
        // closed.
        detail::work_file file(generate_path(folder));
        fd_guard fd(file.create());
        if (fd.get() < 0)
            return nullptr;
        // Writing leaves the offset at the end of the file; without the rewind the reader would
        // find no data.
        if (!write_all(fd.get(), body->data(), body->size()) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
            return nullptr;
        // If gzdopen fails it has not taken the descriptor, and `fd` still closes it.
        gz_guard reader(gzdopen(fd.get(), "rb"));
        if (reader.get() == nullptr)
            return nullptr;
        fd.release(); // the reader owns the descriptor now

        auto out = std::make_shared<std::string>();
        char block[block_size];
        for (;;) {
            int n = gzread(reader.get(), block, sizeof block);
            if (n < 0)
                return nullptr;
            if (n == 0)
                break;
            // Tested before appending, so the output never passes the limit. After 2560 full
            // blocks of 4096 bytes it holds exactly 10485760, and a single further byte gives
            // null.
            if (out->size() + static_cast<std::size_t>(n) > max_output)
                return nullptr;
            out->append(block, static_cast<std::size_t>(n));
        }
        // zlib reports a truncated stream as a quiet end of data; only the
        // error state tells it from a complete one.
        int errnum = Z_OK;
        gzerror(reader.get(), &errnum);
        if (errnum != Z_OK)
            return nullptr;
        if (reader.close() != Z_OK)
            return nullptr;
        return out;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<std::string> gzip_encoder::pack(const std::string& folder,
                                                const std::shared_ptr<const std::string>& body)
{
    if (!body)
        return nullptr;
    try {
        detail::work_file file(generate_path(folder));
        fd_guard fd(file.create());
        if (fd.get() < 0)
            return nullptr;
        {
            // The writer closes its own copy of the descriptor; ours stays
            // open to read the result back.
            fd_guard copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (copy.get() < 0)
                return nullptr;
            gz_guard writer(gzdopen(copy.get(), "wb"));
            if (writer.get() == nullptr)
                return nullptr;
            copy.release();

            // An empty body writes nothing: closing the writer still yields a
            // valid empty gzip stream.
            const char* data = body->data();
            std::size_t left = body->size();
            while (left > 0) {
                // A body of 1073741829 bytes goes out as one slice of 1073741824 and one of 5.
                const std::size_t slice = std::min(left, max_gzwrite_slice);
                if (gzwrite(writer.get(), data, static_cast<unsigned>(slice)) != static_cast<int>(slice))
                    return nullptr;
                data += slice;
                left -= slice;
            }
            // The close flushes the end of the stream: a failure here would
            // leave a truncated body in the file.
            if (writer.close() != Z_OK)
                return nullptr;
        }
        // The duplicated descriptor shares its offset with this one, so the writer has left it at
        // the end of the file. The inner block has closed the writer by now, so the stream is
        // complete.
        if (::lseek(fd.get(), 0, SEEK_SET) != 0)
            return nullptr;
        auto out = std::make_shared<std::string>();
        if (!read_all(fd.get(), *out))
            return nullptr;
        return out;
    } catch (...) {
        return nullptr;
    }
}

// ---- brotli -----------------------------------------------------------------

std::shared_ptr<std::string> brotli_encoder::unpack(std::shared_ptr<const std::string> body)
{
    if (!body)
        return nullptr;
    try {
        const auto* input = reinterpret_cast<const std::uint8_t*>(body->data());
        std::size_t room = first_output_size;
        for (int attempt = 1;; ++attempt) {
            auto out = std::make_shared<std::string>(room, '\0');
            // Goes in as the room available and comes back as the bytes written, which also shows
            // below why a failed attempt failed.
            std::size_t produced = room;
            if (BrotliDecoderDecompress(body->size(), input, &produced,
                                        reinterpret_cast<std::uint8_t*>(out->data())) ==
                BROTLI_DECODER_RESULT_SUCCESS) {
                out->resize(produced);
                return out;
            }
            // Output that stopped short of the room is a corrupt stream: a
            // larger buffer would fail at the same place.
            if (produced < room)
                return nullptr;
            // A full buffer means the output may just need more room, so decoding restarts from
            // the first byte with twice as much. The rooms are 1048576, 2097152 and 4194304 bytes;
            // the third failure ends the loop.
            const std::size_t next = produced * 2;
            if (attempt >= max_attempts || next > max_output)
                return nullptr;
            room = next;
        }
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<std::string> brotli_encoder::pack(std::shared_ptr<const std::string> body)
{
    if (!body)
        return nullptr;
    try {
        // An upper bound for the packed size, so one attempt is enough; 0 means the bound does not
        // fit in a size_t.
        std::size_t size = BrotliEncoderMaxCompressedSize(body->size());
        if (size == 0)
            return nullptr;
        auto out = std::make_shared<std::string>(size, '\0');
        // Quality 11 is brotli's highest and slowest, and 22 is its default window size. `size`
        // enters as the buffer's room and leaves as the packed length, to which the string is then
        // cut.
        if (BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, body->size(),
                                  reinterpret_cast<const std::uint8_t*>(body->data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out->data())) != BROTLI_TRUE)
            return nullptr;
        out->resize(size);
        return out;
    } catch (...) {
        return nullptr;
    }
}

} // namespace http
