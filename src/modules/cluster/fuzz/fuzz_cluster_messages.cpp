// What a master reads from a node (a heartbeat body) and what a node reads
// from its master (the configuration answer, its Base64 payload and the zip
// archive inside it), one input each way.
#include "cluster/management_server.h"
#include "cluster/messages.h"
#include "common/tree.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    static const cluster::HeartbeatController heartbeat{1, 2, "7.1.0.3141",
                                                        std::make_shared<cluster::Nodes>()};
    service::Request request;
    request.message.body() = input;
    service::Response response;
    heartbeat.PostHeartBeat(response, request);

    cluster::ConfigCommandStatus answer;
    auto document = common::ParseJson(input);
    if (!document.error)
        (void)common::DecodeJson(document.value, answer);
    auto payload = cluster::DecodeBase64(answer.Payload.empty() ? input : answer.Payload);
    if (!payload.error && payload.value.size() > 4 && payload.value.compare(0, 2, "PK") == 0) {
        static const auto folder =
            std::filesystem::temp_directory_path() / ("hv-fuzz-cluster-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "a.zip", std::ios::binary) << payload.value;
        static common::Logger log("fuzz");
        (void)common::Decompress((folder / "a.zip").string(), (folder / "out").string(), log);
    }
    return 0;
}
