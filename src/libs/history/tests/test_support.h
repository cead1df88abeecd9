/*
 * Gives the writer tests a throwaway folder, ways to inspect what landed in it, and a file system
 * that fails or stalls on request. The test thread sets faults and the gate, while write_file and
 * rename consume them on whichever thread calls them. One mutex guards the gate, the fault
 * counters and the call count, and two condition variables carry the signals: one tells the test a
 * write has begun, the other lets the held write go on.
 */
#pragma once

#include "history/file_system.h"
#include "hv_test/temp_dir.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace history::test {

// A fresh folder under the system's temporary folder, removed at the end.
using temp_folder = hv_test::temp_dir;

inline bool is_event_file_name(const std::string& name)
{
    // Lower-case hex in the shape of a version 4 UUID, so a name with another suffix or with
    // upper-case digits does not match.
    static const std::regex pattern(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.monitor$");
    return std::regex_match(name, pattern);
}

// Names of every entry in `folder`, sorted.
inline std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a folder that cannot be opened gives an empty list instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real file system with faults on demand: the next `fail_writes` files
// are cut off halfway with "no space left", a rename can be made to fail, and
// `hold` stalls the writer inside write_file until `release`.
class faulty_file_system final : public ifile_system {
public:
    std::error_code write_file(const std::string& path, std::string_view text) override
    {
        {
            std::unique_lock<std::mutex> guard(mutex_);
            ++write_calls_;
            // Signalled before the gate, so wait_for_writes can return while this call is still
            // held.
            entered_cv_.notify_all();
            // Waiting frees the mutex, which lets release and fail_next_writes get in; the fault
            // counter is read after the gate opens.
            gate_cv_.wait(guard, [this] { return !held_; });
            if (fail_writes_ > 0) {
                --fail_writes_;
                guard.unlock();
                // Leaves a real truncated file behind, 50 of 100 bytes for example, and still
                // reports failure, so the caller has something to clean up.
                real_->write_file(path, text.substr(0, text.size() / 2));
                return std::make_error_code(std::errc::no_space_on_device);
            }
        }
        return real_->write_file(path, text);
    }
    std::error_code rename(const std::string& from, const std::string& to) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (fail_renames_ > 0) {
                --fail_renames_;
                // The real rename is not attempted, so the source file stays where it was.
                return std::make_error_code(std::errc::permission_denied);
            }
        }
        return real_->rename(from, to);
    }
    std::error_code remove(const std::string& path) override { return real_->remove(path); }
    bool exists(const std::string& path, std::error_code& ec) override { return real_->exists(path, ec); }

    void fail_next_writes(int n)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        fail_writes_ = n;
    }
    void fail_next_renames(int n)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        fail_renames_ = n;
    }
    void hold()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        gate_cv_.notify_all();
    }
    // Waits until write_file has been entered `n` times in all.
    template <typename Duration>
    bool wait_for_writes(int n, Duration bound)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        // The count covers the object's whole life and includes failed writes; a count already
        // reached returns at once.
        return entered_cv_.wait_for(guard, bound, [&] { return write_calls_ >= n; });
    }
    int write_calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return write_calls_;
    }

private:
    std::shared_ptr<ifile_system> real_ = local_file_system();
    std::mutex mutex_;
    std::condition_variable gate_cv_;
    std::condition_variable entered_cv_;
    bool held_ = false;
    int fail_writes_ = 0;
    int fail_renames_ = 0;
    int write_calls_ = 0;
};

} // namespace history::test
