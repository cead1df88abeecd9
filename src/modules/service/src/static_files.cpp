/*
 * Answers GET and HEAD requests from files in the public folder. ServeStatic maps the request path
 * to a real file under the root, opens it, and takes size and time from the open descriptor. It
 * then checks the date conditions, picks a content type and works out the byte range. The
 * descriptor finally passes to a FilePart in the response body, which closes it after use. When no
 * file fits, it returns false before touching the response, so that the caller can try something
 * else.
 */
#include "service/rest_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace service {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Expects a lower-case extension with its dot. Null means unknown and makes ServeStatic look at
// the content instead.
const char* type_by_extension(const std::string& extension)
{
    // The size must equal the number of entries: a larger one would leave null pairs at the end,
    // and comparing a string with null is undefined.
    static const std::array<std::pair<const char*, const char*>, 22> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
        {".csv", "text/csv; charset=utf-8"},
    }};
    for (const auto& [ext, type] : types)
        if (extension == ext)
            return type;
    return nullptr;
}

// The content type from the first bytes, for files without a known extension.
std::string sniff_type(std::string_view content)
{
    const auto head = content.substr(0, 512);
    // For content shorter than the magic, substr yields a shorter view, which compares unequal.
    auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
    if (starts("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts("\xff\xd8\xff"))
        return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "image/gif";
    if (starts("%PDF-"))
        return "application/pdf";
    // HTML may begin with blank space, so that is skipped before looking for a tag.
    std::size_t skip = 0;
    while (skip < head.size() && std::isspace(static_cast<unsigned char>(head[skip])))
        ++skip;
    // 14 is the length of "<!doctype html", the longest prefix tested. Lower-casing lets
    // "<!DOCTYPE HTML" match as well.
    const auto text = lower(head.substr(skip, 14));
    if (text.starts_with("<!doctype html") || text.starts_with("<html") || text.starts_with("<head") ||
        text.starts_with("<body"))
        return "text/html; charset=utf-8";
    // One control byte marks the content as binary, apart from tab, line feed, carriage return,
    // form feed and escape. Bytes from 0x80 up pass, so UTF-8 counts as text, and so does an empty
    // file.
    for (unsigned char c : head)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", the form that parse_http_date reads back.
std::string http_date(std::time_t when)
{
    std::tm tm{};
    gmtime_r(&when, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

std::optional<std::time_t> parse_http_date(std::string_view text)
{
    std::tm tm{};
    // strptime needs a terminated string, which a view does not promise.
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole text must fit the format; trailing characters make the date unreadable, and
    // callers then treat the condition as not met.
    if (!end || *end != '\0')
        return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return timegm(&tm);
}

// A position counted from 0 and a number of bytes, unlike the header, which gives the last
// position inclusively.
struct Range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// "bytes=a-b,c-,-n" against a size; nullopt for a header that cannot be read,
// an empty list when none of the ranges overlaps the content.
std::optional<std::vector<Range>> parse_ranges(std::string_view header, std::uint64_t size)
{
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit)
        return std::nullopt;
    std::vector<Range> out;
    bool overlaps = false;
    std::string spec(header.substr(unit.size()));
    std::stringstream parts(spec);
    std::string part;
    auto number = [](std::string_view text, std::uint64_t& value) {
        // Nineteen digits stay below 2^64, so the sum below cannot overflow; longer numbers are
        // refused.
        if (text.empty() || text.size() > 19)
            return false;
        value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    // With size 1000, "0-99" gives {0, 100}, "900-" gives {900, 100} and "-200" gives {800, 200}.
    // An item that is malformed rejects the whole header, while one that lies outside the content
    // is just skipped.
    while (std::getline(parts, part, ',')) {
        const auto begin = part.find_first_not_of(" \t");
        const auto end = part.find_last_not_of(" \t");
        if (begin == std::string::npos)
            continue;
        const std::string_view item = std::string_view(part).substr(begin, end - begin + 1);
        const auto dash = item.find('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        const auto start_text = item.substr(0, dash);
        const auto end_text = item.substr(dash + 1);
        Range range;
        if (start_text.empty()) {
            std::uint64_t suffix = 0;
            if (!number(end_text, suffix))
                return std::nullopt;
            if (suffix == 0)
                continue;
            // Asking for more than the file holds means the whole file; without the limit, size -
            // suffix would wrap around.
            suffix = std::min(suffix, size);
            range = {size - suffix, suffix};
        } else {
            std::uint64_t first = 0;
            if (!number(start_text, first))
                return std::nullopt;
            // Besides skipping a start past the end, this ensures that size is above 0 when 1 is
            // subtracted from it below.
            if (first >= size)
                continue;
            std::uint64_t last = size - 1;
            if (!end_text.empty()) {
                if (!number(end_text, last) || last < first)
                    return std::nullopt;
                // An end past the content is pulled back: "900-5000" of 1000 bytes gives last 999
                // and so {900, 100}.
                last = std::min(last, size - 1);
            }
            range = {first, last - first + 1};
        }
        overlaps = true;
        out.push_back(range);
    }
    if (!overlaps)
        out.clear();
    return out;
}

// The file for the request path, or nothing when the path leaves the folder.
std::optional<fs::path> resolve(const fs::path& root, const std::string& path)
{
    std::error_code error;
    // The root is resolved too, since the final comparison works only if both paths are free of
    // links. A missing root serves nothing.
    const auto base = fs::canonical(root, error);
    if (error)
        return std::nullopt;
    // System calls stop at a zero byte, so they would see a shorter path than the one checked
    // here.
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    // Built segment by segment so that it stays relative: appending an absolute path to base would
    // replace base altogether.
    fs::path relative;
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const auto segment = path.substr(start, end - start);
        if (segment == "..")
            return std::nullopt;
        if (!segment.empty() && segment != ".")
            relative /= segment;
        start = end + 1;
    }
    // canonical fails for a path that does not exist, so missing files end here as well.
    const auto target = fs::canonical(base / relative, error);
    if (error)
        return std::nullopt;
    // A link inside the folder may not lead out of it.
    const auto [mismatch, rest] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    // The comparison goes by whole path components: with base "/srv/public", the target
    // "/srv/public-old/a" differs at "public-old" and is refused, though it begins with the same
    // characters.
    if (mismatch != base.end())
        return std::nullopt;
    return target;
}

// Closes the file unless it was handed on.
struct descriptor {
    // Negative means there is nothing to close, either because open failed or because release gave
    // the descriptor away.
    int fd;
    ~descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The caller becomes the owner and has to close the returned descriptor.
    int release() { return std::exchange(fd, -1); }
};

} // namespace

// The folder lies beside Bin: "/opt/app/bin" gives "/opt/app/public". A trailing slash in Bin
// would change that, because parent_path would then remove just the slash.
fs::path PublicFolder(const common::Folders& folders)
{
    return fs::path(folders.Bin).parent_path() / "public";
}

// True means that the response is complete, be it a file, a redirect or an error status. The
// returns with false all come before the first change to the response.
bool ServeStatic(const fs::path& root, const Request& request, Response& response)
{
    const auto method = request.message.method();
    if (method != http::verb::get && method != http::verb::head)
        return false;
    auto target = resolve(root, request.path);
    if (!target)
        return false;
    struct stat info {};
    if (::stat(target->c_str(), &info) != 0)
        return false;
    if (S_ISDIR(info.st_mode)) {
        // Without the trailing slash a browser would resolve the page's relative links against the
        // parent folder, so the client is sent to the slash form first.
        if (request.path.empty() || request.path.back() != '/') {
            response.result(http::status::found);
            // The raw target is still percent-encoded as a Location must be, unlike request.path.
            // The part from '?' on is left out.
            const auto raw = View(request.message.target());
            response.set(http::field::location, std::string(raw.substr(0, raw.find('?'))) + "/");
            return true;
        }
        *target /= "index.html";
        if (::stat(target->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        // index.html itself may be a link out of the folder.
        auto checked = resolve(root, request.path + "index.html");
        if (!checked)
            return false;
        target = checked;
    } else if (!S_ISREG(info.st_mode)) {
        return false;
    }
    // The file is sent from this descriptor piece by piece; only its first
    // bytes are read here, to tell its type.
    descriptor file{::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    const int fd = file.fd;
    if (fd < 0)
        return false;
    // The path may point to another file since the stat above. Size and time must describe the
    // file that is actually sent, so they are read again from the descriptor.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::time_t modified = info.st_mtime;
    const auto& message = request.message;

    // Set before the conditions, so that the 412 and 304 answers carry it too.
    response.set(http::field::last_modified, http_date(modified));
    if (auto since = message.find(http::field::if_unmodified_since); since != message.end()) {
        // An unreadable date leaves when empty, and the condition is ignored.
        if (auto when = parse_http_date(View(since->value())); when && modified > *when) {
            response.result(http::status::precondition_failed);
            return true;
        }
    }
    if (auto since = message.find(http::field::if_modified_since); since != message.end()) {
        // Equal times count as unmodified: a client sends back the Last-Modified value it was
        // given, in whole seconds.
        if (auto when = parse_http_date(View(since->value())); when && modified <= *when) {
            response.result(http::status::not_modified);
            return true;
        }
    }

    // The extension is that of the resolved target, so for a link the name of the file it points
    // to decides.
    const char* by_extension = type_by_extension(lower(target->extension().string()));
    if (by_extension) {
        response.set(http::field::content_type, by_extension);
    } else {
        char head[512];
        // Reads at position 0 without moving the descriptor. If the read fails, the type is chosen
        // from empty content, which gives plain text.
        const auto got = ::pread(fd, head, sizeof head, 0);
        response.set(http::field::content_type,
                     sniff_type(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0)));
    }
    response.set(http::field::accept_ranges, "bytes");
    response.result(http::status::ok);

    auto range_header = message.find(http::field::range);
    bool use_range = range_header != message.end();
    if (use_range) {
        // If-Range asks for the part only if the file is unchanged. An entity tag does not parse
        // as a date, so it leads to the whole file.
        if (auto if_range = message.find(http::field::if_range); if_range != message.end()) {
            const auto when = parse_http_date(View(if_range->value()));
            use_range = when && *when == modified;
        }
    }
    if (use_range) {
        const auto ranges = parse_ranges(View(range_header->value()), size);
        if (!ranges || ranges->empty()) {
            response.result(http::status::range_not_satisfiable);
            // The star form tells the client the real size, so it can ask again with a range that
            // fits.
            response.set(http::field::content_range, "bytes */" + std::to_string(size));
            // Replaces the file's own type set above, as the body is now a message. The descriptor
            // was not released and closes on return.
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = ranges ? "invalid range: failed to overlap\n" : "invalid range\n";
            return true;
        }
        // Several ranges are answered with the whole file, as HTTP allows.
        if (ranges->size() == 1) {
            const auto& range = ranges->front();
            response.result(http::status::partial_content);
            // The header wants the last position inclusively: {0, 100} of 1000 bytes becomes
            // "bytes 0-99/1000".
            response.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.first + range.length - 1) +
                                                         "/" + std::to_string(size));
            // release passes the descriptor to the FilePart; without it, file would close it on
            // return, before the body is sent.
            response.body().file = std::make_shared<FilePart>(file.release(), range.first, range.length);
            return true;
            return true;
        }
    }
    // Reached without a usable range header and with several ranges; the status is still the 200
    // set above.
    response.body().file = std::make_shared<FilePart>(file.release(), 0, size);
    return true;
}

} // namespace service
