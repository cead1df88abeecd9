#pragma once

#include "history/event_convertor.h"
#include "history/file_system.h"

#include <memory>
#include <string>
#include <system_error>

namespace history {

// Writes one batch of events as one monitor event file: the text goes to
// "monitor.now" first and is then renamed to "<uuid>.monitor", so the reader
// never sees a half-written file under a final name.
class monitor {
public:
    static constexpr const char* work_file = "monitor.now";
    static constexpr const char* extension = ".monitor";

    // Throws std::runtime_error when nothing exists at `folder`.
    explicit monitor(std::string folder, std::shared_ptr<ifile_system> fs = local_file_system());
    virtual ~monitor() = default;
    monitor(const monitor&) = delete;
    monitor& operator=(const monitor&) = delete;

    // Publishes the batch as one file. Never throws. On failure nothing is
    // published, "monitor.now" is removed and the error is returned, so the
    // caller still holds the batch and can try again.
    std::error_code write(const batch& events);
    // The same for the writer's packed records.
    std::error_code write_packed(const packed_events& events);

    const std::string& folder() const { return folder_; }

private:
    // Publishes the document that `render` puts into the text it is given.
    template <typename Render>
    std::error_code publish(Render render);

    std::string folder_;
    std::shared_ptr<ifile_system> fs_;
};

} // namespace history
