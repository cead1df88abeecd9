/*
 * Finds the YouTube watch pages that users opened in the period and returns them as lists of
 * videos keyed by user id. The database selects events by domain, by the exact path '/watch' and
 * by a query string containing 'v='; loadVideos reads the flat rows and then groups them by user.
 * A failed load gives an empty map with the error.
 */
#include "providers/video_provider.h"

namespace reporting {

namespace {

// The site's registered domain under any public suffix; percent signs are
// doubled for the printf-style fill.
const QueryMap video_queries = {
    {"youtubeVideos",
     "SELECT user_name_id, value, timestamp FROM (SELECT DISTINCT query_id, user_name_id, timestamp FROM "
     "monitor_event JOIN (SELECT id FROM monitor_tld WHERE value LIKE 'youtube.%%') AS youtube_tld ON "
     "youtube_tld.id=monitor_event.tld_id JOIN (SELECT id FROM monitor_path WHERE value = '/watch') AS "
     "youtube_path ON youtube_path.id=monitor_event.path_id WHERE date >= '%s' and date <= '%s' "
     "{{EVENT_FILTER}}) AS query_ids JOIN monitor_query ON query_ids.query_id=monitor_query.id WHERE "
     "monitor_query.value LIKE '%%v=%%'"},
};

} // namespace

youtubeDataProvider::youtubeDataProvider(const BaseReporter& reporter, std::int64_t limit, std::string filter)
    : ProviderBase(reporter, video_queries, limit, std::move(filter))
{
}

common::Result<std::map<std::int64_t, Videos>> youtubeDataProvider::loadVideos() const
{
    struct Row {
        std::int64_t user = 0;
        Video video;
    };
    // DISTINCT covers query, user and timestamp, so a repeat at the same moment is one row, while
    // a later visit to the same video adds another.
    auto rows =
        loadRecords<Row>(*this, "youtubeVideos", {start, end},
                         {"Error loading youtube videos '%s'", "Error during loading youtube videos '%s'",
                          "Error after loading youtube videos '%s'"},
                         [](Rows& in, Row& row) -> common::Error {
                             if (auto error = readInto(in.Int(0), row.user))
                                 return error;
                             // Url receives the stored query string, such as "v=abc", not a full
                             // address.
                             if (auto error = readInto(in.Text(1), row.video.Url))
                                 return error;
                             auto when = in.Timestamp(2);
                             if (when.error)
                                 return when.error;
                             row.video.Timestamp = ReportTime::FromClock(when.value, true).Rfc3339();
                             return {};
                         });
    if (rows.error)
        return {{}, rows.error};
    std::map<std::int64_t, Videos> out;
    // Only the video is moved out, so the vector keeps its length for the count logged below.
    // Users without videos get no entry.
    for (auto& row : rows.value)
        out[row.user].push_back(std::move(row.video));
    reportLog().Info("Videos loaded '%d'", rows.value.size());
    return out;
}

} // namespace reporting
