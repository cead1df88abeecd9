/*
 * Turns a filter list on disk into sorted indices and parses an indexed rule when it is first
 * asked for. The first pass reads the whole file, notes the hashes and byte offset of the rules,
 * and keeps block rules and exceptions apart; rules without hashes are parsed at once. Later
 * lookups go back to the file by offset, so its content must not change while the loader lives.
 * Parsed rules rest in atomic slots that own them. A separate check judges whether some content
 * looks like a text list at all.
 */
#include "adblock/loader.h"

#include "adblock/item.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zradb {

// Copies the filter itself, not the pointer, because each slot deletes what it holds.
loaded_filter_slot::loaded_filter_slot(const loaded_filter_slot& other)
{
    if (const filter* f = other.get())
        value_.store(new filter(*f), std::memory_order_release);
}

// Swaps in a deep copy and deletes the old filter, so pointers taken from this slot before the
// assignment are dead afterwards.
loaded_filter_slot& loaded_filter_slot::operator=(const loaded_filter_slot& other)
{
    if (this != &other) {
        const filter* f = other.get();
        delete value_.exchange(f ? new filter(*f) : nullptr);
    }
    return *this;
}

loaded_filter_slot::~loaded_filter_slot()
{
    delete value_.load();
}

// The first caller wins, since the exchange succeeds only while the slot is empty. A later caller
// gets the stored pointer back through `expected`, and its own filter is freed along with `f`.
// Callers must therefore go on with the returned pointer, not the one they passed in.
const filter* loaded_filter_slot::set(std::unique_ptr<filter> f)
{
    filter* expected = nullptr;
    if (value_.compare_exchange_strong(expected, f.get(), std::memory_order_acq_rel))
        return f.release();
    return expected;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// there is none (the first byte is not ASCII).
std::size_t utf8_sequence(std::string_view text)
{
    const auto b = static_cast<unsigned char>(text[0]);
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t least = 0;
    // C0 and C1 are left out because they could only begin overlong forms. `need` counts the
    // continuation bytes, and `least` is the smallest code point a sequence of that length may
    // encode.
    if (b >= 0xC2 && b <= 0xDF)
        need = 1, cp = b & 0x1F, least = 0x80;
    else if ((b & 0xF0) == 0xE0)
        need = 2, cp = b & 0x0F, least = 0x800;
    else if (b >= 0xF0 && b <= 0xF4)
        need = 3, cp = b & 0x07, least = 0x10000;
    else
        return 0;
    if (text.size() <= need)
        return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Six bits per continuation byte: E2 82 AC gives 2, then 130, then 8364 (0x20AC), which
        // passes the 0x800 minimum, so the result is 3.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms such as E0 80 80, which decodes to 0, as well as surrogates and
    // values beyond the Unicode range.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return need + 1;
}

bool printable_line(std::string_view line)
{
    for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x80) {
            // Carriage return is let through because lines are split at the line feed alone, so
            // CRLF text leaves one at the end of a line.
            if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7F)
                return false;
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(line.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// The list file stays open for the loader's life; lines are read back by
// offset with pread, which leaves no shared position between threads.
class file_handle {
public:
    explicit file_handle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st {};
        // Opening a directory read-only succeeds, so it has to be turned away here rather than at
        // the first read.
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~file_handle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;

    bool good() const { return fd_ >= 0; }

    // Returns true at end of file, also for an empty file. On a read error it returns false and
    // `out` may hold the part read so far.
    bool read_all(std::string& out) const
    {
        out.clear();
        char buffer[1 << 16];
        std::int64_t offset = 0;
        for (;;) {
            ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0;
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }

    // The line that starts at `position`, without its line feed; false when
    // nothing can be read there.
    bool read_line(std::int64_t position, std::string& line) const
    {
        line.clear();
        if (position < 0)
            return false;
        char buffer[512];
        bool any = false;
        for (;;) {
            ssize_t n = ::pread(fd_, buffer, sizeof buffer, position);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            // End of file closes a last line that has no line feed; with nothing read at all, the
            // offset lay at or past the end.
            if (n == 0)
                return any;
            any = true;
            auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
            if (end) {
                line.append(buffer, static_cast<std::size_t>(end - buffer));
                return true;
            }
            line.append(buffer, static_cast<std::size_t>(n));
            position += n;
        }
    }

private:
    int fd_;
};

class loader final : public iloader {
public:
    // `parser_` is built from `source_name_`, so that member must stay declared ahead of it.
    loader(const std::string& path, std::shared_ptr<ilogger> logger)
        : logger_(std::move(logger)), source_name_(std::filesystem::path(path).filename().string()),
          parser_(source_name_), file_(std::make_unique<file_handle>(path))
    {
        if (!file_->good()) {
            if (logger_)
                logger_->warning("ignoring failed input stream " + path);
            file_.reset();
        }
    }

    bool get_filter_indices(std::vector<filter_index>& block_indices,
                            std::vector<filter_index>& exception_indices, std::vector<filter>& block_filters,
                            std::vector<filter>& exception_filters) override
    {
        if (!file_)
            return true; // a list that cannot be opened contributes nothing
        if (loaded_)
            return true;
        // Set before the read, so a second call adds nothing to the caller's vectors and a failed
        // read is not tried again.
        loaded_ = true;
        std::string content;
        if (!file_->read_all(content))
            return true;

        std::vector<std::shared_ptr<expression_info>> blocks, exceptions;
        std::size_t start = 0;
        std::string line;
        while (start < content.size()) {
            auto nl = content.find('\n', start);
            if (nl == std::string::npos)
                nl = content.size();
            std::string_view raw(content.data() + start, nl - start);
            // The offset is that of the untouched line: in "ads\n@@foo\n" the rules get 0 and 4,
            // and 4 points at the "@@". get_filter_by therefore has to strip the same parts again.
            auto position = static_cast<std::int64_t>(start);
            start = nl + 1;
            if (!raw.empty() && raw.back() == '\r')
                raw.remove_suffix(1);
            // A "##" or "[Adblock" anywhere in the line drops it, while "!" counts only as its
            // first character.
            if (raw.empty() || raw.find("[Adblock") != std::string_view::npos || raw[0] == '!' ||
                raw.find("##") != std::string_view::npos)
                continue;
            bool exception = raw.size() >= 2 && raw.starts_with("@@");
            if (exception)
                raw.remove_prefix(2);
            line.assign(raw);
            to_lower_ascii(line);
            parser_.parse_expression_info(line, position, exception ? exceptions : blocks);
        }
        file_records(blocks, block_indices, block_filters);
        file_records(exceptions, exception_indices, exception_filters);
        return true;
    }

    // Repeats the clean-up of get_filter_indices (carriage return, "@@", lower case) so the parser
    // sees the same text that was indexed. The two must change together. On false the entry's slot
    // stays empty.
    bool get_filter_by(filter_index& entry) override
    {
        if (entry.loaded_filter)
            return true;
        if (!file_)
            return false;
        std::string line;
        if (!file_->read_line(entry.position, line))
            return false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.starts_with("@@"))
            line.erase(0, 2);
        to_lower_ascii(line);
        auto parsed = std::make_unique<filter>();
        if (!parser_.parse_expression(line, *parsed))
            return false;
        // If another thread has filled the slot meanwhile, this copy is dropped and the entry is
        // loaded all the same.
        entry.loaded_filter.set(std::move(parsed));
        return true;
    }

    std::string get_source_name() const override { return source_name_; }

private:
    void file_records(std::vector<std::shared_ptr<expression_info>>& records,
                      std::vector<filter_index>& indices, std::vector<filter>& filters)
    {
        // Stable where the order is free to choose, so answers do not vary between runs.
        std::stable_sort(records.begin(), records.end(), set_size_comparator());
        // The counts must cover all records before the first insert_index call, which weighs its
        // choice of lookup hash by them. Blocks and exceptions are counted separately, one call
        // each.
        window_frequency frequency;
        for (const auto& record : records)
            for (std::uint64_t h : record->hashes)
                frequency.add(h);
        for (const auto& record : records) {
            if (record->hashes.empty())
                insert_filter(*record, filters);
            else
                insert_index(*record, indices, frequency);
        }
        std::stable_sort(indices.begin(), indices.end(), index_comparator());
    }

    // Needs at least one hash in the record, as it dereferences begin(); file_records sends
    // records without hashes to insert_filter.
    void insert_index(const expression_info& record, std::vector<filter_index>& indices,
                      const window_frequency& frequency)
    {
        filter_index& entry = indices.emplace_back();
        entry.hash = *record.hashes.begin();
        entry.position = record.position;
        entry.lookup_hash = lookup_window(record.text, entry.hash, frequency);
    }

    // Borrows the lazy path with a throwaway entry that carries just the offset, then copies the
    // filter out before the entry frees it. A rule that does not parse is left out.
    void insert_filter(const expression_info& record, std::vector<filter>& filters)
    {
        filter_index entry;
        entry.position = record.position;
        if (get_filter_by(entry))
            filters.push_back(*entry.loaded_filter.get());
    }

    std::shared_ptr<ilogger> logger_;
    std::string source_name_;
    filter_parser parser_;
    // Null when the list could not be opened; indexing then yields nothing and loading an entry
    // fails.
    std::unique_ptr<file_handle> file_;
    bool loaded_ = false;
};

} // namespace

// One NUL byte settles it as not text. Otherwise the printable lines are weighed against the rest,
// with blank lines left out of both counts.
bool is_text_list(std::string_view content)
{
    if (content.find('\0') != std::string_view::npos)
        return false;
    std::size_t lines = 0;
    std::size_t junk = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        const auto line = content.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue;
        ++lines;
        junk += printable_line(line) ? 0 : 1;
    }
    // Up to half the lines may be junk: 2 of 4 passes (4 <= 4), 3 of 5 fails (6 > 5). Content that
    // is empty or blank passes as 0 <= 0.
    return junk * 2 <= lines;
}

std::shared_ptr<iloader> loader_factory::get_loader(const std::string& path, std::shared_ptr<ilogger> logger)
{
    return std::make_shared<loader>(path, std::move(logger));
}

} // namespace zradb
