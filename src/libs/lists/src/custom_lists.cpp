/*
 * Indexes the lines of each category's list file by hash and answers whether a name, or one of its
 * parent domains, is listed. Loading runs once, in the constructors: the file is cut into pieces,
 * each non-empty piece is added with its offset, and the index is then sorted and divided into
 * buckets. A lookup goes from the kernel, which lowers capitals and counts, through the engine,
 * which tries the candidates list by list, to the index, which reads the file again to confirm.
 * Loading and lookup must cut lines the same way, or indexed lines would no longer be found.
 */
#include "lists/custom_lists.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace fast_search {

std::string_view strip(std::string_view text)
{
    // The explicit length 3 keeps the zero byte in the set; without it the literal would end there
    // and only CR and LF would be searched for.
    const auto end = text.find_first_of(std::string_view("\r\n\0", 3));
    return end == std::string_view::npos ? text : text.substr(0, end);
}

std::uint32_t search_index::get_hash(std::string_view text)
{
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. For "a" the result is 5381 *
    // 33 + 97 = 177670. Different lines may share a hash, since find compares the text itself.
    std::uint32_t h = 5381;
    for (char c : text) {
        // The byte counts as a signed value: 0x80..0xFF add their value minus 256.
        h = h * 33 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    }
    return h;
}

void search_index::add(std::string_view line, std::uint64_t position)
{
    entries_.push_back({get_hash(line), position});
}

void search_index::prepare()
{
    std::sort(entries_.begin(), entries_.end(), LessUsingHash{});
    // About four entries per bucket.
    bucket_bits_ = 0;
    // Doubles the bucket count until four entries per bucket would cover the list: 100 entries
    // stop at 5 bits, as 4 << 5 = 128. The cap of 24 bits bounds the table for huge lists.
    while (bucket_bits_ < 24 && (std::size_t{4} << bucket_bits_) < entries_.size()) {
        ++bucket_bits_;
    }
    bucket_start_.assign((std::size_t{1} << bucket_bits_) + 1, 0);
    for (const auto& e : entries_) {
        // Counts go one slot beyond their bucket, so the running sum below turns them into start
        // positions: counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5. The hash is
        // widened first because with 0 bits the shift is by 32, which is undefined for a 32-bit
        // value.
        ++bucket_start_[(static_cast<std::uint64_t>(e.hash) >> (32 - bucket_bits_)) + 1];
    }
    for (std::size_t i = 1; i < bucket_start_.size(); ++i) {
        bucket_start_[i] += bucket_start_[i - 1];
    }
}

bool search_index::find(std::string_view name) const
{
    if (entries_.empty() || bucket_start_.empty()) { // empty, or not prepared
        return false;
    }
    const HashToPosition key{get_hash(name), 0};
    const auto bucket = static_cast<std::uint64_t>(key.hash) >> (32 - bucket_bits_);
    // Equal hashes share their top bits, so the bucket holds every possible match. The extra last
    // slot of bucket_start_ makes bucket + 1 valid for the final bucket too.
    const auto [first, last] =
        std::equal_range(entries_.begin() + bucket_start_[bucket],
                         entries_.begin() + bucket_start_[bucket + 1], key, LessUsingHash{});
    char line[max_line];
    for (auto it = first; it != last; ++it) {
        ssize_t n;
        do {
            n = ::pread(fd_, line, sizeof line, static_cast<off_t>(it->position));
        } while (n < 0 && errno == EINTR);
        // A failed or empty read counts as no match for this entry, and the remaining entries with
        // the same hash are still tried.
        if (n <= 0) {
            continue;
        }
        if (strip(std::string_view(line, static_cast<std::size_t>(n))) == name) {
            return true;
        }
    }
    return false;
}

} // namespace fast_search

namespace domains::txt {

namespace {

std::string last_component(const std::string& folder)
{
    fs::path p(folder);
    // Drops trailing slashes, so "/lists/ads/" still yields "ads". The has_relative_path test
    // stops at the root, whose parent is the root itself.
    while (p.has_relative_path() && p.filename().empty()) {
        p = p.parent_path();
    }
    return p.filename().string();
}

// Reads the file piece by piece as a C line reader with a 1024-byte buffer
// would: a piece ends after a LF or after 1023 bytes, whichever comes first.
void build_index(int fd, const std::string& path, fast_search::search_index& index)
{
    constexpr std::size_t chunk = 1 << 20;
    std::string buffer;
    std::uint64_t base = 0; // file offset of buffer[0]
    std::size_t pos = 0;
    bool at_end = false;
    for (;;) {
        // Refills while less than a full piece remains, so the end of the buffer never cuts a line
        // that continues in the file. Only a read of 0 bytes means the end; a short read just
        // leads to another round.
        if (!at_end && buffer.size() - pos < fast_search::max_line) {
            buffer.erase(0, pos);
            // Moves together with the erase, so that base + pos stays the file offset that find
            // later reads from.
            base += pos;
            pos = 0;
            const std::size_t had = buffer.size();
            buffer.resize(had + chunk);
            ssize_t n;
            do {
                n = ::read(fd, buffer.data() + had, chunk);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                throw std::runtime_error("domains::txt::engine_domains - can not open file: " + path);
            }
            buffer.resize(had + static_cast<std::size_t>(n));
            at_end = n == 0;
            continue;
        }
        if (pos >= buffer.size()) {
            break;
        }
        const char* piece = buffer.data() + pos;
        const std::size_t avail = std::min(fast_search::max_line, buffer.size() - pos);
        const auto* lf = static_cast<const char*>(std::memchr(piece, '\n', avail));
        // The LF belongs to the piece, so the next one starts right after it: in
        // "a.com\r\nb.com\n" the lines are indexed at 0 and 7. A line of 2000 characters yields
        // pieces at 0 and 1023, each found as a name of its own.
        const std::size_t length = lf ? static_cast<std::size_t>(lf - piece) + 1 : avail;
        const auto line = fast_search::strip(std::string_view(piece, length));
        if (!line.empty()) {
            index.add(line, base + pos);
        }
        pos += length;
    }
    index.prepare();
}

} // namespace

engine_domains::engine_domains(const std::string& folder)
    : path_((fs::path(folder) / "domains").string()), category_(last_component(folder))
{
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
        throw std::runtime_error("domains::txt::engine_domains - file does not exist: " + path_);
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Opening a directory read-only succeeds, so the type has to be checked separately.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("domains::txt::engine_domains - can not open file: " + path_);
    }
    try {
        index_ = std::make_shared<fast_search::search_index>(fd_);
        build_index(fd_, path_, *index_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

engine_domains::~engine_domains()
{
    ::close(fd_);
}

engine::engine(const std::set<std::string>& folders)
{
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::exists(folder, ec) || ec) {
            continue;
        }
        // Only a missing folder is skipped; one that exists without a readable "domains" file
        // throws and stops the whole engine from being built.
        lists_.push_back(std::make_shared<engine_domains>(folder));
    }
}

// For "a.b.example.com" this gives the name itself, "b.example.com" and "example.com", but not
// "com". The name comes first even if it has no dot. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> engine::parse(std::string_view name)
{
    std::vector<std::string_view> out{name};
    std::string_view rest = name;
    for (;;) {
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
        if (rest.find('.') == std::string_view::npos) {
            break;
        }
        out.push_back(rest);
    }
    return out;
}

result engine::analyze(const std::string& name) const
{
    const auto candidates = parse(name);
    // Folder order decides before candidate order.
    for (const auto& list : lists_) {
        // A parent listed in the first folder therefore wins over the exact name listed in the
        // second.
        for (const auto candidate : candidates) {
            if (list->index().find(candidate)) {
                return {list->category(), std::string(candidate)};
            }
        }
    }
    return {};
}

bool kernel::adjust_verdict(const result& r) const
{
    if (r.category.empty()) {
        return false;
    }
    hits_.add();
    return true;
}

verdict kernel::analyze(const std::string& name) const
{
    verdict v;
    // Without an engine the default verdict is returned and no request is counted.
    if (!engine_) {
        return v;
    }
    // The index compares bytes exactly, so the lowering is done on a copy before hashing; bytes
    // outside A to Z stay as they are.
    std::string lowered = name;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    requests_.add();
    v.result = engine_->analyze(lowered);
    if (adjust_verdict(v.result)) {
        v.found = 1;
    }
    return v;
}

void spread_count::add() const noexcept
{
    static std::atomic<std::size_t> threads{0};
    // A thread takes its number on its first add and keeps it for every spread_count. With 16
    // slots the 17th thread shares slot 0, which costs speed but loses no counts, as the add is
    // atomic.
    thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
    slots_[mine % slots_.size()].value.fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t spread_count::read() const noexcept
{
    // The slots are read one after another, so adds made meanwhile may or may not be included.
    std::uint64_t total = 0;
    for (const auto& s : slots_) {
        total += s.value.load(std::memory_order_seq_cst);
    }
    return total;
}

std::pair<std::uint64_t, std::uint64_t> kernel::get_statistics() const
{
    // Hits are counted after their request by the same thread, and every
    // add and load is sequentially consistent: reading all hits first keeps
    // hits <= requests.
    const auto hits = hits_.read();
    const auto requests = requests_.read();
    return {requests, hits};
}

std::shared_ptr<iengine> factory::get_engine(const std::set<std::string>& folders)
{
    return std::make_shared<engine>(folders);
}

std::shared_ptr<ikernel> kernel_factory::get_kernel(const std::set<std::string>& folders)
{
    return std::make_shared<kernel>(factory::get_engine(folders));
}

} // namespace domains::txt
