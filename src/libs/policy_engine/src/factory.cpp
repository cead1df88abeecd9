/*
 * Puts together the working parts of a policy. For each one it copies the shared engine handles,
 * adds the policy's own responder, logger and optional classifier, and builds a request and a
 * response analyser from that set. Two small adapters present the analysers through the interfaces
 * the processor calls, so the processor does not depend on their concrete types. The selector gets
 * this assembly as its default way to make processors.
 */
#include "checks/classifier.h"
#include "policy_engine/processor.h"
#include "policy_engine/selector.h"
#include "request/analyzer_req.h"
#include "response/analyzer_resp.h"
#include "response/block_page/responder.h"

namespace br {
namespace {

// Owns its analyser by value, so the analyser lives exactly as long as the adapter the processor
// holds.
class request_side final : public request_analysis {
public:
    request_side(const policy& p, const services_ex& s) : analyzer(p, s) {}
    request_result analyze_normal_request(const std::shared_ptr<http::request>& request,
                                          object_info& info) const override
    {
        return analyzer.analyze_normal_request(request, info);
    }
    request_result analyze_connect_request(const std::shared_ptr<http::request>& request,
                                           object_info& info) const override
    {
        return analyzer.analyze_connect_request(request, info);
    }

private:
    analyzer_req analyzer;
};

class response_side final : public response_analysis {
public:
    response_side(const policy& p, const services_ex& s) : analyzer(p, s) {}
    response_result analyze(processing_step step, const std::shared_ptr<http::request>& request,
                            const std::shared_ptr<http::response>& response, object_info& info) const override
    {
        return analyzer.analyze(step, request, response, info);
    }

private:
    analyzer_resp analyzer;
};

} // namespace

std::shared_ptr<iprocessor> processor_factory::create_instance(const policy& p, const services& shared,
                                                               const std::shared_ptr<ilogger>& logger)
{
    services_ex ex;
    // Assigns only the base part: the handles are copied, so policies share the engines
    // themselves, and the three additions are still empty.
    static_cast<services&>(ex) = shared;
    ex.logger = logger;
    ex.responder = responder_factory::create_responder(
        p.name, p.exclusions.bypass_allowed, p.exclusions.bypass_token_required, p.response_options);
    // Has to come before the analysers are built, since they are given the set as it stands then.
    // Without dynamic categorisation the handle stays empty.
    if (p.rule_dynamic.enabled)
        ex.classifier = std::make_shared<classifier>(p.rule_dynamic, p.rule_categories);
    auto request_analyzer = std::make_shared<const request_side>(p, ex);
    auto response_analyzer = std::make_shared<const response_side>(p, ex);
    // The set is moved away only here, after both analysers have been constructed from it.
    return std::make_shared<processor>(p, std::move(ex), std::move(request_analyzer),
                                       std::move(response_analyzer));
}

std::shared_ptr<processors> processors_factory::get_processors(const std::list<policy>& policies,
                                                               const services& services,
                                                               std::shared_ptr<ilogger> logger,
                                                               processor_maker make)
{
    // An empty function would throw when called. A caller that passes its own maker can build a
    // selector without real processors.
    if (!make)
        make = processor_factory::create_instance;
    return std::make_shared<processors_impl>(policies, services, std::move(logger), make);
}

} // namespace br
