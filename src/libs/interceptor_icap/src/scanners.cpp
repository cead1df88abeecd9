/*
 * Runs one scan step on a request or response and reports the outcome as a scan_result. Both
 * public entry points go through one shared template, which settles on a processor, writes the
 * user's identity into message.info and then calls the scanner's own virtual method for the
 * verdict. On the request side only the headers step consults the processor; the body steps pass
 * the message unmodified.
 */
#include "errors.h"
#include "http/request.h"
#include "interceptor_icap/icap_message.h"
#include "policy/processors.h"
#include "scan_result.h"

#include <stdexcept>

namespace icap {
namespace {

// impl receives the chosen processor and returns the action; it runs only when a processor exists.
template <class impl_fn>
scan_result scan(const basic_scanner& scanner, const std::shared_ptr<br::processors>& processors,
                 icap_message& message, impl_fn impl)
{
    scan_result result;
    // Without processors the default result goes back: pass_unmodified, process type none and an
    // empty policy.
    if (!processors)
        return result;
    std::string user_name = message.header.user_name;
    std::string client_ip = message.header.client_ip;
    br::selection chosen;
    // A selection already stored in the message is copied and reused, so get_processor is not
    // asked again for it.
    if (message.selection)
        chosen = *message.selection;
    else
        chosen.processor = processors->get_processor(user_name, client_ip, chosen.member);
    auto& processor = chosen.processor;
    auto& member = chosen.member;
    if (!processor)
        return result;
    // Filled in before impl runs, because the headers step hands message.info to the processor.
    message.info.user_ip = client_ip;
    message.info.user_name = user_name;
    message.info.incident_id = static_cast<std::uint64_t>(message.incident);
    result.process_type = scanner.get_process_type();
    result.verdict = impl(processor);
    result.policy = processor->get_name();
    // This moves from the local copy, so a selection kept in the message retains its member.
    result.member = std::move(member);
    return result;
}

} // namespace

scan_result basic_scanner::scan_request(std::shared_ptr<br::processors> processors,
                                        icap_message& message) const
{
    return scan(*this, processors, message,
                [&](const std::shared_ptr<br::iprocessor>& p) { return scan_request_impl(p, message); });
}

scan_result basic_scanner::scan_response(std::shared_ptr<br::processors> processors,
                                         icap_message& message) const
{
    return scan(*this, processors, message,
                [&](const std::shared_ptr<br::iprocessor>& p) { return scan_response_impl(p, message); });
}

action headers_scanner::scan_request_impl(std::shared_ptr<br::iprocessor> processor,
                                          icap_message& message) const
{
    auto r = processor->process_request(br::processing_step::headers, message.body.request, message.info);
    switch (r.verdict) {
    case br::request_verdict::allow:
        return action::pass_unmodified;
    case br::request_verdict::block:
        // The processor's response is stored only for a block, where the caller needs it as the
        // answer.
        message.body.set_response(r.response);
        return action::generate_artificial_response;
    case br::request_verdict::adapted:
        return action::pass_adapted;
    }
    // A value outside the enumeration, cast in by an engine.
    throw server_error(
        "basic_scanner::scan_request_impl - unexpected request_action returned from process_request");
}

// Request bodies are never scanned: the later steps only select the policy,
// so the activity record still names it.
action partial_body_scanner::scan_request_impl(std::shared_ptr<br::iprocessor>, icap_message& message) const
{
    // No processor is called in this step, so the timing is zeroed instead of keeping what
    // message.info held before.
    message.info.timing = 0;
    return action::pass_unmodified;
}

action limited_body_scanner::scan_request_impl(std::shared_ptr<br::iprocessor>, icap_message& message) const
{
    message.info.timing = 0;
    return action::pass_unmodified;
}

action full_body_scanner::scan_request_impl(std::shared_ptr<br::iprocessor>, icap_message& message) const
{
    message.info.timing = 0;
    return action::pass_unmodified;
}

} // namespace icap
