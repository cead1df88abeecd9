/*
 * Builds the table of request checks, each entry pairing a name and a flag with a factory that
 * makes the check from a policy and its services. Small adapters give differently shaped checks
 * the same request_check interface. A check with nothing beyond should_block goes through
 * blocking_check, while the others route blocking and adapting to different parts of their object
 * or test first whether a scan applies. Each adapter shares ownership of the check it wraps and
 * keeps no other state.
 */
#include "checks/adult.h"
#include "classifiers/timing.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "request/apps.h"
#include "request/categories.h"
#include "request/check.h"
#include "request/custom.h"
#include "request/durozed.h"
#include "request/dynamic.h"
#include "request/sanitation.h"
#include "request/subs_url.h"

namespace br {

namespace {

// A check class whose should_block is the whole of its request side.
template <typename Check>
class blocking_check : public request_check {
public:
    explicit blocking_check(std::shared_ptr<const Check> check) : check_(std::move(check)) {}

    request_result should_block(const std::shared_ptr<http::request>& request,
                                object_info& info) const override
    {
        return check_->should_block(request, info);
    }

private:
    std::shared_ptr<const Check> check_;
};

// Deduces Check from the pointer, so a table entry need not spell out the adapter's type. Check
// only has to offer a const should_block that takes these arguments; no common base is required.
template <typename Check>
std::shared_ptr<const request_check> blocking(std::shared_ptr<const Check> check)
{
    return std::make_shared<blocking_check<Check>>(std::move(check));
}

// The request rules, with the application rules adapting what passes.
class sanitation_check : public request_check {
public:
    explicit sanitation_check(std::shared_ptr<const sanitation> check) : check_(std::move(check)) {}

    request_result should_block(const std::shared_ptr<http::request>& request,
                                object_info& info) const override
    {
        return check_->should_block(request, info);
    }

    request_result should_adapt(const std::shared_ptr<http::request>& request,
                                object_info& info) const override
    {
        // Without application rules an empty result comes back and the request is left as it is.
        return check_->apps() ? check_->apps()->should_adapt(request, info) : request_result{};
    }

private:
    std::shared_ptr<const sanitation> check_;
};

// The text models, only where the policy has them run; timed on their own.
class dynamic_check : public request_check {
public:
    explicit dynamic_check(std::shared_ptr<const dynamic> check) : check_(std::move(check)) {}

    request_result should_block(const std::shared_ptr<http::request>& request,
                                object_info& info) const override
    {
        // Tested before the timer starts, so a request the policy exempts costs no text extraction
        // or model run.
        if (!check_->applies(info)) {
            return {};
        }
        const utility::timing timer;
        // The timer starts before the text is extracted and is passed on to the block answer, so
        // it covers the model run too. Any verdict but block is reduced to an empty result.
        request_result r = check_->do_scan_dynamic(timer, request, info);
        return r.verdict == request_verdict::block ? r : request_result{};
    }

private:
    std::shared_ptr<const dynamic> check_;
};

// The video rules: the blocker, and the restriction header on what passes.
class durozed_check : public request_check {
public:
    explicit durozed_check(std::shared_ptr<const durozed> check) : check_(std::move(check)) {}

    request_result should_block(const std::shared_ptr<http::request>& request,
                                object_info& info) const override
    {
        // The blocker tests the categories flag and the enforcer the adult flag, so either half
        // can be off while the other works.
        return check_->blocker().should_block(request, info);
    }

    request_result should_adapt(const std::shared_ptr<http::request>& request,
                                object_info& info) const override
    {
        return check_->enforcer().should_adapt(request, info);
    }

private:
    std::shared_ptr<const durozed> check_;
};

} // namespace

const std::vector<request_check_entry>& default_request_checks()
{
    using ptr = std::shared_ptr<const request_check>;
    // Built on the first call and shared afterwards; the language makes that initialization happen
    // once even when threads race for it. The factories capture nothing and take all they need
    // from their arguments, so one table serves every policy.
    static const std::vector<request_check_entry> checks = {
        {"categories", true,
         [](const policy& p, const services_ex& s) -> ptr {
             return blocking(
                 std::make_shared<const categories>(p.rule_categories, s.responder, s.ctiru_list));
         }},
        {"subs_url", true,
         [](const policy& p, const services_ex& s) -> ptr {
             return blocking(std::make_shared<const subs_url>(p, s.responder, s.url_scanner));
         }},
        {"custom", true,
         [](const policy& p, const services_ex& s) -> ptr {
             return blocking(std::make_shared<const custom>(s.custom_db, p.custom_categories, s.responder));
         }},
        {"sanitation", true,
         [](const policy& p, const services_ex& s) -> ptr {
             // The apps object is handed to the sanitation rules, which is where sanitation_check
             // later finds it for should_adapt.
             return std::make_shared<sanitation_check>(std::make_shared<const sanitation>(
                 p.ignore_case_rules, p.rule_http, s.responder, std::make_shared<apps>(p.rule_apps)));
         }},
        {"adult", true,
         [](const policy& p, const services_ex& s) -> ptr {
             return blocking(std::make_shared<const adult>(p.rule_adult, p.rule_categories.blocked, s));
         }},
        {"dynamic", false,
         [](const policy& p, const services_ex& s) -> ptr {
             return std::make_shared<dynamic_check>(std::make_shared<const dynamic>(
                 p.rule_adult, p.rule_dynamic, p.rule_categories.blocked, s.classifier, s.responder));
         }},
        {"durozed", false,
         [](const policy& p, const services_ex& s) -> ptr {
             return std::make_shared<durozed_check>(std::make_shared<const durozed>(p.rule_youtube, s));
         }},
    };
    return checks;
}

} // namespace br
