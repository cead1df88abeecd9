/*
 * Maps the template names a job can ask for to factories that build the report, and to the folder
 * each template belongs to. The table names a type and presets for each template; the families
 * supply a maker for each type they build, and the registry joins the two on first use. A template
 * whose type has no maker still gets a factory, whose report fails with a clear message.
 */
#include "reporting/registry.h"

#include "templates/families.h"

namespace reporting {

namespace {

// Filter fragments, not whole conditions: each begins with "and" because it continues a condition
// that is already there.
constexpr const char* blocked = "and offensive=1";
constexpr const char* unproductive = "and unproductive=1";

// A template whose type is not built: it fails at initialize, so the run
// ends with the reason in the job's failed file.
class notBuiltReport final : public reporter {
public:
    notBuiltReport(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

    // Logs the reason as well as returning it, naming both the template and the missing type.
    common::Error initialize(const BaseReporter&, const Params&) override
    {
        const auto message =
            common::FormatMessage("Report template '%s' (%s) is not built yet", {name_, type_});
        reportLog().Critical("%s", message);
        return common::Error(message);
    }
    // Needed to complete the interface; it fails too, in case a caller goes on after initialize
    // has failed.
    common::Error run(const std::string&) override { return common::Error("not built yet"); }

private:
    // Own copies of both names, so the report does not depend on the factory that made it.
    std::string name_;
    std::string type_;
};

// Joins table and makers once, at construction. factories and folders are keyed by template name,
// makers by type name, so many templates can share one maker.
struct Registry {
    std::map<std::string, reporterFactory> factories;
    std::map<std::string, std::string> folders;
    std::map<std::string, TemplateMaker> makers;

    // The makers must be complete before the table is walked: a type looked up too early would be
    // taken for one that is not built. Nothing called from here may use registry(), whose static
    // object is still being constructed.
    Registry()
    {
        // A list of functions, each called once for its types. A new family has to be added here,
        // or its templates stay "not built". If two families offer the same type, emplace keeps
        // the first.
        for (auto family : {bandwidthTemplateTypes, categoryTemplateTypes, policyTemplateTypes,
                            domainTemplateTypes, userTemplateTypes, ipTemplateTypes, searchTermTemplateTypes,
                            videoTemplateTypes, squidTemplateTypes})
            for (const auto& [type, maker] : family())
                makers.emplace(std::string(type), maker);
        for (const auto& entry : templateTable()) {
            const std::string name(entry.name);
            folders.emplace(name, std::string(entry.folder));
            const auto found = makers.find(std::string(entry.type));
            if (found != makers.end()) {
                // The maker and presets are captured by copy, so the factory can be called
                // repeatedly and outlive the loop. For "icap-ips-top-by-domains" it calls the
                // ipsOverallReport maker with order "domains".
                factories.emplace(
                    name, [maker = found->second, presets = entry.presets] { return maker(presets); });
            } else {
                factories.emplace(name, [name, type = std::string(entry.type)] {
                    // Converted here so that the lambda returns the base pointer, as a
                    // reporterFactory must.
                    return std::unique_ptr<reporter>(std::make_unique<notBuiltReport>(name, type));
                });
            }
        }
    }
};

// Built on the first call and constant afterwards. The language makes that first construction
// happen once even when threads race for it.
const Registry& registry()
{
    static const Registry instance;
    return instance;
}

} // namespace

// Each row gives the template name, its folder, the report type and the presets, which are the
// order word and then the filter. "icap-domains-top-blocked-by-ips" thus runs domainsOverallReport
// with "ips" and "and offensive=1". Names must be unique, since the maps keep the first row of a
// name and drop later ones. The type must match a family's spelling exactly, or the template
// counts as not built. Rows with empty presets leave the order to the report, as
// domainsSpecificReport does by setting "bandwidth".
const std::vector<TemplateEntry>& templateTable()
{
    static const std::vector<TemplateEntry> table = {
        {"icap-domains-top-by-bandwidth", "icap-domains", "domainsOverallReport", {"bandwidth", ""}},
        {"icap-domains-top-by-requests", "icap-domains", "domainsOverallReport", {"requests", ""}},
        {"icap-domains-top-by-users", "icap-domains", "domainsOverallReport", {"users", ""}},
        {"icap-domains-top-by-ips", "icap-domains", "domainsOverallReport", {"ips", ""}},
        {"icap-domains-top-blocked-by-bandwidth",
         "icap-domains",
         "domainsOverallReport",
         {"bandwidth", blocked}},
        {"icap-domains-top-blocked-by-requests",
         "icap-domains",
         "domainsOverallReport",
         {"requests", blocked}},
        {"icap-domains-top-blocked-by-users", "icap-domains", "domainsOverallReport", {"users", blocked}},
        {"icap-domains-top-blocked-by-ips", "icap-domains", "domainsOverallReport", {"ips", blocked}},
        {"icap-domains-top-unproductive-by-bandwidth",
         "icap-domains",
         "domainsOverallReport",
         {"bandwidth", unproductive}},
        // These two orderings are crossed on purpose: the files they make
        // have always been read that way.
        {"icap-domains-top-unproductive-by-users",
         "icap-domains",
         "domainsOverallReport",
         {"requests", unproductive}},
        {"icap-domains-top-unproductive-by-requests",
         "icap-domains",
         "domainsOverallReport",
         {"users", unproductive}},
        {"icap-domains-top-unproductive-by-ips",
         "icap-domains",
         "domainsOverallReport",
         {"ips", unproductive}},
        {"icap-domains-detailed", "icap-domains", "domainsSpecificReport", {}},
        {"icap-users-top-by-bandwidth", "icap-users", "usersOverallReport", {"bandwidth", ""}},
        {"icap-users-top-by-requests", "icap-users", "usersOverallReport", {"requests", ""}},
        {"icap-users-top-by-domains", "icap-users", "usersOverallReport", {"domains", ""}},
        {"icap-users-top-blocked-by-domains", "icap-users", "usersOverallReport", {"domains", blocked}},
        {"icap-users-top-unproductive-by-domains",
         "icap-users",
         "usersOverallReport",
         {"domains", unproductive}},
        {"icap-users-detailed-by-domains", "icap-users", "usersSpecificReport", {}},
        {"icap-users-detailed-blocked-by-domains", "icap-users", "usersSpecificReport", {"", blocked}},
        {"icap-users-detailed-unproductive-by-domains",
         "icap-users",
         "usersSpecificReport",
         {"", unproductive}},
        {"icap-users-search-queries", "icap-users-search-queries", "usersSearchTermsOverallReport", {}},
        {"icap-users-youtube", "icap-users-youtube", "userYoutubeReport", {}},
        {"icap-ips-top-by-bandwidth", "icap-ips", "ipsOverallReport", {"bandwidth", ""}},
        {"icap-ips-top-by-requests", "icap-ips", "ipsOverallReport", {"requests", ""}},
        {"icap-ips-top-by-domains", "icap-ips", "ipsOverallReport", {"domains", ""}},
        {"icap-ips-top-blocked-by-domains", "icap-ips", "ipsOverallReport", {"domains", blocked}},
        {"icap-ips-top-unproductive-by-domains", "icap-ips", "ipsOverallReport", {"domains", unproductive}},
        {"icap-ips-detailed-by-domains", "icap-ips", "ipsSpecificReport", {}},
        {"icap-ips-detailed-blocked-by-domains", "icap-ips", "ipsSpecificReport", {"", blocked}},
        {"icap-ips-detailed-unproductive-by-domains", "icap-ips", "ipsSpecificReport", {"", unproductive}},
        {"icap-categories-top-by-requests", "icap-categories", "categoriesOverallReport", {"requests", ""}},
        {"icap-categories-top-by-bandwidth", "icap-categories", "categoriesOverallReport", {"bandwidth", ""}},
        {"icap-categories-top-by-users", "icap-categories", "categoriesOverallReport", {"users", ""}},
        {"icap-categories-top-by-ips", "icap-categories", "categoriesOverallReport", {"ips", ""}},
        {"icap-categories-detailed", "icap-categories", "categoriesSpecificReport", {}},
        {"icap-policies-top-by-bandwidth", "icap-policies", "policiesOverallReport", {"bandwidth", ""}},
        {"icap-policies-top-by-requests", "icap-policies", "policiesOverallReport", {"requests", ""}},
        {"icap-policies-top-by-users", "icap-policies", "policiesOverallReport", {"users", ""}},
        {"icap-policies-top-by-ips", "icap-policies", "policiesOverallReport", {"ips", ""}},
        {"icap-dates-by-bandwidth", "icap-dates", "daysBandwidthOverallReport", {"bandwidth", ""}},
        {"icap-dates-detailed-by-bandwidth", "icap-dates", "daysBandwidthSpecificReport", {"bandwidth", ""}},
        {"icap-hours-by-bandwidth", "icap-hours", "hoursBandwidthOverallReport", {"bandwidth", ""}},
        {"icap-hours-detailed-by-bandwidth", "icap-hours", "hoursBandwidthSpecificReport", {"bandwidth", ""}},
        {"squid-bandwidth", "squid-bandwidth", "squidBandwidthReport", {}},
        {"squid-top-domains", "squid-top-domains", "squidTopDomainsReport", {}},
        {"squid-user-activities", "squid-activities", "squidUserActivitiesReport", {}},
        {"squid-unauthenticated-requests",
         "squid-activities",
         "squidUserActivitiesReport",
         {"", " and resultcode2 = 403"}},
        {"squid-denied-requests", "squid-activities", "squidDeniedRequestsReport", {}},
    };
    return table;
}

// Holds every name in the table, including templates that can only fail; isTemplateBuilt tells
// them apart. The reference stays valid for the life of the program.
const std::map<std::string, reporterFactory>& allTemplates()
{
    return registry().factories;
}

// Several templates may share one folder: the top and detailed domain reports both give
// "icap-domains".
const std::map<std::string, std::string>& templateFolders()
{
    return registry().folders;
}

// Answers from the makers, because a name found among the factories may still lead to
// notBuiltReport. No report is constructed.
bool isTemplateBuilt(const std::string& name)
{
    for (const auto& entry : templateTable())
        if (entry.name == name)
            return registry().makers.count(std::string(entry.type)) != 0;
    // An unknown name gives the same answer as a known template whose type is not built.
    return false;
}

} // namespace reporting
