/*
 * Checks the JPEG body of a 2xx response for a person and blocks the response when one is found.
 * The matcher takes a path, so process_response writes the body to a new file in the temporary
 * folder, has it examined and lets file_remover delete it. If the file cannot be created or
 * written, the response passes unchanged.
 */
#include "response/image.h"

#include "checks/block.h"
#include "checks/request_url.h"
#include "classifiers/person_matcher.h"
#include "classifiers/timing.h"
#include "http/request.h"
#include "http/response.h"
#include "policy/services.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace br {

namespace {

// Writes the whole text to an open descriptor and closes it.
bool write_and_close(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    bool ok = true;
    // One write may take only part of the data: if 60 of 100 bytes are taken, the next call sends
    // 40 from offset 60. A call interrupted by a signal is repeated.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Closed after a failed write too, so the descriptor does not leak. A failing close also
    // counts, since a delayed write error can show up there.
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

// Removes the file on every way out of the check, the classifier's
// failures included.
struct file_remover {
    std::string path;
    ~file_remover() { ::unlink(path.c_str()); }
};

} // namespace

image::image(const rule_adult& rule, const services_ex& services, name_source temp_name)
    : responder_(services.responder), enabled_(rule.enable_image_filtering),
      temp_folder_(rule.image_temp_folder),
      image_matcher_(rule.enable_image_filtering ? services.image_matcher : nullptr),
      temp_name_(std::move(temp_name))
{
    if (!temp_name_) {
        temp_name_ = [] {
            // One generator a thread, as a Boost random_generator must not be used by several
            // threads at once.
            thread_local boost::uuids::random_generator uuids;
            return boost::uuids::to_string(uuids()) + ".jpg";
        };
    }
}

response_result image::process_response(bool partial, const std::shared_ptr<http::request>& request,
                                        const std::shared_ptr<http::response>& response,
                                        object_info& record) const
{
    if (!enabled_ || (record.scan_flags & 1) == 0 || !response || response->status_code < 200 ||
        response->status_code > 299) {
        return {response_verdict::unchanged, {}};
    }
    std::string content_type;
    response->headers.get_header("Content-Type", content_type);
    if (to_lower_ascii(content_type).find("image/jpeg") == std::string::npos) {
        return {response_verdict::unchanged, {}};
    }
    const utility::timing timer;
    // The header tests above come first, so a full body is requested only for a JPEG.
    if (partial) {
        return {response_verdict::need_full_body, {}};
    }
    if (!response->body || response->body->empty() || !image_matcher_) {
        return {response_verdict::unchanged, {}};
    }
    const std::string path = temp_folder_ + "/" + temp_name_();
    // Created here or not at all: a name planted in the folder (a link, a
    // file) makes the check pass rather than write through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return {response_verdict::unchanged, {}};
    }
    // Made only after the open succeeded, so a file that was there already is not deleted.
    const file_remover remover{path};
    if (!write_and_close(fd, *response->body)) {
        return {response_verdict::unchanged, {}};
    }
    if (!image_matcher_->is_person(path)) {
        return {response_verdict::unchanged, {}};
    }
    block_reason reason;
    reason.module = module_type::adult_image;
    reason.result_text = "adult_jpg";
    reason.uri = get_url(request);
    return block_response(*responder_, timer, record, std::move(reason));
}

} // namespace br
