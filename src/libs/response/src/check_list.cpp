/*
 * Defines which checks a response goes through and in what order: content, adult, html, image.
 * Small adapters give the different check classes one common interface, and the table pairs a name
 * with a function that builds the check from a policy and the services. The analyzer builds its
 * list from this table and walks it in the same order, so moving an entry changes which check gets
 * to decide first.
 */
#include "checks/adult.h"
#include "policy/policy.h"
#include "policy/services.h"
#include "response/check.h"
#include "response/content.h"
#include "response/html.h"
#include "response/image.h"

namespace br {

namespace {

// The content rules: file names, types, sizes and charsets on the head and
// the first bytes.
class content_check : public response_check {
public:
    explicit content_check(std::shared_ptr<const content> check) : check_(std::move(check)) {}

    response_result on_headers(const std::shared_ptr<http::request>& request,
                               const std::shared_ptr<http::response>& response,
                               object_info& record) const override
    {
        return check_->process_response_headers(request, response, record);
    }

    response_result on_body(bool partial, const std::shared_ptr<http::request>& request,
                            const std::shared_ptr<http::response>& response,
                            object_info& record) const override
    {
        // The content rules look at the first bytes only; for the full body the answer is a
        // default result and the check is not called.
        return partial ? check_->process_response_partial_body(request, response, record) : response_result{};
    }

private:
    std::shared_ptr<const content> check_;
};

// A check whose process_response is the whole of its body side.
template <typename Check>
class body_check : public response_check {
public:
    // on_headers is not overridden here, so such a check leaves the headers step to the base
    // class.
    explicit body_check(std::shared_ptr<const Check> check) : check_(std::move(check)) {}

    response_result on_body(bool partial, const std::shared_ptr<http::request>& request,
                            const std::shared_ptr<http::response>& response,
                            object_info& record) const override
    {
        return check_->process_response(partial, request, response, record);
    }

private:
    std::shared_ptr<const Check> check_;
};

// Deduces the check type from its argument, so the table entries need not spell out the adapter.
template <typename Check>
std::shared_ptr<const response_check> body(std::shared_ptr<const Check> check)
{
    return std::make_shared<body_check<Check>>(std::move(check));
}

} // namespace

const std::vector<response_check_entry>& default_response_checks()
{
    using ptr = std::shared_ptr<const response_check>;
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The functions capture nothing; policy and services come in as arguments, and
    // one table serves different policies.
    static const std::vector<response_check_entry> checks = {
        {"content",
         [](const policy& p, const services_ex& s) -> ptr {
             return std::make_shared<content_check>(std::make_shared<const content>(p.rule_files, s));
         }},
        {"adult",
         [](const policy& p, const services_ex& s) -> ptr {
             return body(std::make_shared<const adult>(p.rule_adult, p.rule_categories.blocked, s));
         }},
        {"html",
         [](const policy& p, const services_ex& s) -> ptr {
             return body(std::make_shared<const html>(p, s));
         }},
        {"image",
         [](const policy& p, const services_ex& s) -> ptr {
             return body(std::make_shared<const image>(p.rule_adult, s));
         }},
    };
    return checks;
}

} // namespace br
