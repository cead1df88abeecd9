/*
 * Keeps a node's configuration in step with its master from one background thread. Each tick sends
 * a heartbeat; if the master runs the same product version but holds another configuration, the
 * thread downloads it, unpacks it beside etc, checks it, adds the node's own files, swaps in the
 * database and the etc tree, and starts the restart script. NewManagementClient reads the
 * settings, Start loads the credentials and launches the thread, and Stop or the destructor ends
 * it. lock_ guards stop_, and the thread releases it only while waiting for the next tick.
 */
#include "cluster/management_client.h"

#include "cluster/certs.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/tree.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cluster {

namespace fs = std::filesystem;

namespace {

common::Logger& log()
{
    return common::GetLogger("sync");
}

// Failed requests in a row before the client is connected anew. At the shortest interval of 3
// seconds that takes at least 50 * 3 = 150 seconds.
constexpr int errors_before_new_client = 50;
// Lower bound in seconds for the configured interval: 0 or a negative setting becomes 3, while 60
// stays 60.
constexpr int minimum_interval = 3;

// A path that does not exist counts as success, so callers can use this to clear leftovers without
// testing first.
common::Error remove_tree(const std::string& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        return common::Error("remove " + path + ": " + error.message());
    return {};
}

// Does not follow links, so a dangling symbolic link counts as present. Any lstat failure reads as
// absent.
bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The directory that contains etc. The path is cleaned first because parent_path of "/a/etc/" is
// "/a/etc", whereas that of "/a/etc" is "/a".
std::string root_of(const common::Folders& folders)
{
    return fs::path(common::CleanPath(folders.Etc)).parent_path().string();
}

} // namespace

std::string NodeCertificatePath(const common::Folders& folders)
{
    return folders.Etc + "/node/cluster_node.pem";
}

// Reads the settings and the installed versions, without touching the network or starting a
// thread. On failure the pointer is null and the error is set.
common::Result<std::unique_ptr<ManagementClient>>
ManagementClient::NewManagementClient(const common::Folders& folders)
{
    std::unique_ptr<ManagementClient> client(new ManagementClient());
    const auto path = folders.Etc + "/node/cluster_client.json";
    log().Info("Reading management config file: %s...", path);
    if (auto error = common::Deserialize(path, client->config_))
        return {nullptr, error};
    log().Info("Successfully deserialized client management config into '%s'",
               common::Verbatim{common::PrettyJson(client->config_)});
    if (auto error =
            DeserializerConfigAndProductVersion(folders, client->configVersion_, client->productVersion_))
        return {nullptr, error};
    auto ip = FirstIpv4Address();
    if (ip.error) {
        log().Error("Cannot get addresses '%s'", ip.error);
        return {nullptr, ip.error};
    }
    // May be empty when the machine has no IPv4 address besides loopback; the client is created
    // all the same.
    client->ip_ = ip.value;
    client->interval_ = std::chrono::seconds(std::max(minimum_interval, client->config_.SyncInterval));
    client->folders_ = folders;
    return client;
}

// Ends the thread of a client that was not stopped, since destroying a joinable std::thread
// terminates the process. After Stop the thread is already joined and this does nothing more.
ManagementClient::~ManagementClient()
{
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (task_.joinable())
        task_.join();
}

// A disabled client returns success without a thread. Otherwise a missing or unreadable
// certificate makes Start fail before anything runs.
common::Error ManagementClient::Start()
{
    if (!config_.Enabled) {
        log().Info("Linked management client is disabled");
        return {};
    }
    log().Info("Starting management client");
    const auto ca_path = folders_.Etc + "/myca.pem";
    // A node holds the CA's certificate only, and the leaf the master's
    // administrator issued for it.
    auto leaf = LoadX509Certificate(NodeCertificatePath(folders_));
    if (leaf.error) {
        log().Error("Cannot load client certificate '%s'.", leaf.error);
        return leaf.error;
    }
    auto content = GetCertContent(ca_path);
    if (content.error) {
        log().Error("Cannot load CA certificate content '%s'.", content.error);
        return content.error;
    }
    auto tls = ClientTlsContext(leaf.value, content.value);
    if (tls.error) {
        log().Error("%s", tls.error);
        return tls.error;
    }
    tlsConfig_ = tls.value;
    sslClient_ = std::make_unique<SslClient>(SslClientConfig{config_.ServerAddress, config_.ServerPort},
                                             request_timeout_);
    // The sudo path is looked up in the system settings only when the restart command was not
    // supplied beforehand.
    if (!restart_given_)
        restart_.SudoPath = common::NewSystemSettings().SudoPath;
    // Launched last, because the thread uses sslClient_, tlsConfig_ and restart_ from its first
    // tick.
    task_ = std::thread([this] { run(); });
    log().Info("Sync client started");
    return {};
}

// Returns once the thread has ended. run holds lock_ during a tick, so setting stop_ waits for a
// tick in progress, including its requests and any configuration swap; a swap is never cut short
// by Stop.
void ManagementClient::Stop()
{
    log().Info("Stopping management client");
    if (!config_.Enabled) {
        log().Info("Linked management client is disabled");
        return;
    }
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (task_.joinable())
        task_.join();
    log().Info("Sync client stopped");
}

void ManagementClient::run()
{
    std::unique_lock lock(lock_);
    // The first heartbeat is sent one full interval after the start.
    auto next = std::chrono::steady_clock::now() + interval_;
    while (!stop_) {
        // Returns true only when stop_ is set; a spurious wakeup goes back to waiting, and
        // reaching `next` returns false and lets the tick run.
        if (wake_.wait_until(lock, next, [this] { return stop_; }))
            break;
        // Advancing from the planned time, not from the end of the tick, keeps the rhythm steady.
        // With a 10 second interval, a tick due at 10 that ends at 14 is followed by one at 20; if
        // it ends at 35, `next` is 20, already past, and becomes 45.
        next += interval_;
        tickerFired();
        // A tick longer than the interval does not make ticks pile up.
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now + interval_;
    }
    log().Info("Exiting management client");
    reap_children();
    log().Info("Sync client is stopped");
}

// Logs only the first error of a streak, so a master that stays away does not fill the log at
// every tick.
void ManagementClient::incrementErrorCounter(const common::Error& error)
{
    if (numConsequtiveSslErrors_++ == 0)
        log().Error("Error in ssl client '%s'", error);
}

void ManagementClient::reap_children()
{
    // With WNOHANG, waitpid returns 0 for a child that is still running, which stays in the list.
    // A finished child, or one that can no longer be waited for, is dropped. The exit status is
    // not looked at.
    std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// One round of the exchange with the master. It runs on the client's thread with lock_ held, and
// leaves errors in the log and the counter, since nobody receives a result.
void ManagementClient::tickerFired()
{
    reap_children();
    // True on the first tick and again after the error limit was reached. Resetting the counter
    // gives the renewed client a full 50 attempts.
    if (!sslClient_->Connected) {
        (void)sslClient_->Connect(tlsConfig_);
        resetErrorCounter();
    }
    auto host = HostName();
    // An unknown host name is sent as "-", so the heartbeat still goes out.
    HeartbeatCommand heartbeat{host.error ? "-" : host.value, ip_, productVersion_.Version, "linux",
                               configVersion_.IdentityText()};
    // The lambda lets every early return end the exchange and still reach the error limit check
    // below it.
    [&] {
        auto answer = sslClient_->Post("management/heartbeat", common::EncodeJson(heartbeat).dump());
        if (answer.error)
            return incrementErrorCounter(answer.error);
        // Any answer with status 200 ends the streak, before its body is read. A body that does
        // not parse is logged but not counted, because the connection itself worked.
        resetErrorCounter();
        HeartbeatCommandStatus status;
        auto document = common::ParseJson(answer.value);
        common::Error error = document.error ? document.error : common::DecodeJson(document.value, status);
        if (error)
            return log().Error("Could not deserializer heartbeat body '%s'", error);
        // A configuration is taken only from a master of the same product version; otherwise the
        // node keeps what it has and warns at each tick.
        if (status.Version != productVersion_.Version)
            return log().Warning(
                "The version '%s' of the server does not match the client version '%s', cannot update config",
                status.Version, productVersion_.Version);
        // Both numbers must match. The test is for difference, not for newer, so a master that
        // went back to an older configuration takes the node back with it.
        if (status.ConfigVersion == configVersion_.Version &&
            status.ConfigTimestamp == configVersion_.Timestamp)
            return;
        log().Debug("Config version on the server and client does not match");
        log().Debug("Server config version '%d', timestamp '%d'", status.ConfigVersion,
                    status.ConfigTimestamp);
        log().Debug("Client config version '%d', timestamp '%d'", configVersion_.Version,
                    configVersion_.Timestamp);
        log().Debug("Requesting new configuration...");
        auto config = sslClient_->Get("management/config");
        if (config.error)
            return incrementErrorCounter(config.error);
        resetErrorCounter();
        ConfigCommandStatus command;
        document = common::ParseJson(config.value);
        error = document.error ? document.error : common::DecodeJson(document.value, command);
        if (error)
            return log().Error("Could not deserializer config body '%s'", error);
        // On failure configVersion_ keeps its old value, so the next heartbeat still sees a
        // difference and tries again.
        if (auto failed = reloadConfiguration(command))
            return log().Error("Could not reload config '%s'", failed);
        log().Info("Updating the config version");
        // The version is read back from the installed files, so the next heartbeat reports what is
        // really on disk. The product version is read along with it but not used.
        ConfigVersion installed;
        ProductVersion product;
        if (auto failed = DeserializerConfigAndProductVersion(folders_, installed, product))
            return log().Error("Could not deserialize new config '%s'", failed);
        configVersion_ = installed;
        log().Info("Successfully updated the config version.");
    }();
    // Equality is enough: a tick adds at most one error, since the second request is only made
    // after the first has reset the counter, so 50 cannot be jumped over.
    if (numConsequtiveSslErrors_ == errors_before_new_client)
        sslClient_->Connected = false;
}

// The order matters. Steps up to the check work on temporary files only, so a bad archive leaves
// the running configuration alone. The node's own files must be in the new tree before it becomes
// etc, the database is moved out of the tree before the swap, and the restart comes last so that
// the services read the new files. The first failure ends the sequence.
common::Error ManagementClient::reloadConfiguration(const ConfigCommandStatus& answer)
{
    log().Info("Reloading configuration");
    auto payload = DecodeBase64(answer.Payload);
    if (payload.error)
        return payload.error;
    auto archive = receiveNewConfig(payload.value);
    if (archive.error)
        return archive.error;
    auto folder = decompressNewConfig(archive.value);
    if (folder.error)
        return folder.error;
    if (auto error = checkNewConfig(folder.value, answer))
        return error;
    if (auto error = substituteNodeConfig(folder.value))
        return error;
    if (auto error = substituteDbConfig(folder.value))
        return error;
    if (auto error = substituteConfig(folder.value))
        return error;
    if (auto error = Restart()) {
        log().Error("Could not restart the services: '%s'.", error);
        return error;
    }
    return {};
}

// Saves the decoded archive under a fixed name in the temp folder and returns its path; a leftover
// from an earlier attempt is removed first.
common::Result<std::string> ManagementClient::receiveNewConfig(const std::string& payload)
{
    log().Debug("Receiving new configuration");
    const auto path = folders_.Var + "/temp/compressed.zip";
    // ENOENT just means there was no leftover. Other failures are only warned about, and opening
    // the file decides whether to go on.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log().Warning("Could not remove compressed config file, '%s'",
                      common::SystemError("remove", path, errno));
    auto opened = common::OpenForWriting(path, 0644, false);
    common::Error error = opened.error;
    if (!error) {
        std::size_t done = 0;
        while (done < payload.size() && !error) {
            // write may take only part of the data, so the loop continues from `done`: of 10,000
            // bytes with 4,096 written, the next call offers the remaining 5,904. An interrupted
            // call is repeated. An empty payload skips the loop.
            const ssize_t n = ::write(opened.value, payload.data() + done, payload.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                error = common::SystemError("write", path, errno);
            else
                done += static_cast<std::size_t>(n);
        }
        // The descriptor is closed even after a failed write. A close error counts as a failure
        // too, as some file systems report a lost write only then, but it does not hide an earlier
        // error.
        if (::close(opened.value) != 0 && !error)
            error = common::SystemError("close", path, errno);
    }
    if (error) {
        log().Error("Could not save the new config, '%s'", error);
        return {{}, error};
    }
    log().Debug("New configuration has been received.");
    return path;
}

common::Result<std::string> ManagementClient::decompressNewConfig(const std::string& archive)
{
    // A sibling of etc, so that normally both lie on one file system, which the exchange in
    // substituteConfig requires. It is cleared first so that files from an earlier attempt do not
    // mix with the new ones.
    const auto folder = root_of(folders_) + "/etc.new";
    if (auto error = remove_tree(folder))
        log().Warning("Could not remove temporary config folder, '%s'", error);
    if (auto error = common::Decompress(archive, folder, log())) {
        log().Error("Could not decompress the new config, '%s'", error);
        return {{}, error};
    }
    log().Debug("Decompressed the new configuration into '%s'", folder);
    return folder;
}

// Nothing is swapped unless the unpacked tree is a whole configuration, and
// the one the master announced: an archive that differs would otherwise be
// installed, and the services restarted, at every tick.
common::Error ManagementClient::checkNewConfig(const std::string& folder, const ConfigCommandStatus& answer)
{
    common::Error error;
    // A copy of the node's folders with only Etc redirected lets the same reader that handles the
    // installed configuration read the unpacked one.
    common::Folders unpacked = folders_;
    unpacked.Etc = folder;
    ConfigVersion version;
    ProductVersion product;
    struct stat database {};
    // The first failing test decides the error. The announced version and timestamp arrive as
    // text, so the numbers from the archive are converted before comparing. lstat does not follow
    // links, so a symbolic link named config.sqlite is refused as well.
    if (auto failed = DeserializerConfigAndProductVersion(unpacked, version, product))
        error = failed;
    else if (std::to_string(version.Version) != answer.Version ||
             std::to_string(version.Timestamp) != answer.Timestamp)
        error = common::Error("the archive holds configuration " + version.IdentityText() +
                              ", not the announced " + answer.Version + "-" + answer.Timestamp);
    else if (product.Version != productVersion_.Version)
        error = common::Error("the archive is for product version '" + product.Version + "'");
    else if (::lstat((folder + "/config.sqlite").c_str(), &database) != 0 || !S_ISREG(database.st_mode))
        error = common::Error("the archive holds no configuration database config.sqlite");
    else if (exists(folder + "/myca.pem"))
        // The master's CA file holds the CA key, which never leaves the master.
        error = common::Error("the archive holds a CA file myca.pem");
    if (error)
        log().Error("Refusing the new configuration: %s", error);
    return error;
}

// Makes the unpacked tree belong to this node: its node folder, with the client settings and the
// leaf credential, and its CA certificate replace whatever came from the master. Without them the
// node could not reach the master after the swap.
common::Error ManagementClient::substituteNodeConfig(const std::string& folder)
{
    log().Debug("Removing possible received node configuration");
    // The received folder is removed first so that none of its files survive among the copied
    // ones.
    if (auto error = remove_tree(folder + "/node")) {
        log().Error("Could not remove received node config folder, '%s'", error);
        return error;
    }
    log().Debug("Copying local linked management information to the new configuration");
    if (auto error = common::CopyDir(folders_.Etc + "/node", folder + "/node")) {
        log().Error("Could not copy management configuration, '%s'", error);
        return error;
    }
    // The node's trust in its master comes from its own CA certificate.
    if (auto error = common::CopyFile(folders_.Etc + "/myca.pem", folder + "/myca.pem")) {
        log().Error("Could not copy management configuration, '%s'", error);
        return error;
    }
    return {};
}

// Moves the new database from the unpacked tree to its place under Var, keeping the old one as a
// .bak file. Failing to make the backup is only a warning; failing to install the new database is
// an error.
common::Error ManagementClient::substituteDbConfig(const std::string& folder)
{
    log().Debug("Backing up old db configuration");
    const auto database = folders_.Var + "/db/config.sqlite";
    const auto backup = database + ".bak";
    // A backup is replaced only by a database that is in place: after a
    // failed attempt the previous one stays the backup.
    if (exists(database)) {
        // link refuses an existing target, so the old backup has to go first.
        if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
            log().Warning("Could not remove bak db config, '%s'",
                          common::SystemError("remove", backup, errno));
        // A link keeps the database in place until the new one replaces it
        // in one rename.
        if (::link(database.c_str(), backup.c_str()) != 0)
            log().Warning("Could not rename db config into back: '%s'.",
                          common::SystemError("link", backup, errno));
    }
    log().Debug("Overwriting db configuration");
    // Replaces an existing database in one step, so a reader opening the path finds either the old
    // file or the new one. It also takes config.sqlite out of the tree that is about to become
    // etc.
    if (::rename((folder + "/config.sqlite").c_str(), database.c_str()) != 0) {
        auto error = common::SystemError("rename", database, errno);
        log().Error("%s", error);
        return error;
    }
    return {};
}

common::Error ManagementClient::substituteConfig(const std::string& folder)
{
    log().Info("Backing up old configuration");
    const auto etc = common::CleanPath(folders_.Etc);
    const auto backup = etc + ".bak";
    // An old backup must be gone before the last rename, which cannot replace a directory that
    // still has files in it.
    if (auto error = remove_tree(backup))
        log().Warning("Could not remove bak config folder, '%s'", error);
    // The two trees trade places in one step, so etc is whole at every moment
    // (a node killed here keeps a working etc); the old one then becomes etc.bak.
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, etc.c_str(), RENAME_EXCHANGE) != 0) {
        auto error = common::SystemError("rename", etc, errno);
        log().Error("Could not rename new config directory into etc: '%s'.", error);
        return error;
    }
    // After the exchange `folder` names the previous etc tree, so this rename makes the backup. If
    // it fails, the new configuration is already in place under etc.
    if (::rename(folder.c_str(), backup.c_str()) != 0) {
        auto error = common::SystemError("rename", backup, errno);
        log().Error("Could not rename current config directory into back: '%s'.", error);
        return error;
    }
    log().Debug("Moved current configuration into '%s'", backup);
    return {};
}

// Starts the restart script through sudo and returns at once. Success means only that the process
// was started, not that the script did its work.
common::Error ManagementClient::Restart()
{
    const auto& script = restart_.ScriptPath;
    log().Debug("About to run '%s' command", script);
    log().Debug("Sudo found");
    const std::vector<std::string> arguments = {restart_.SudoPath, script};
    log().Debug("Command arguments '%s'", restart_.SudoPath + " " + script);
    log().Info("Starting cluster command");

    // The child gets /dev/null for its three standard streams and a process group of its own, so
    // signals sent to this process's group do not reach the script while it restarts the services.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // argv holds pointers into `arguments`, which must therefore stay unchanged until the spawn;
    // the list ends with the null pointer that the call requires.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so SudoPath has to be a real path. It returns the error
    // number directly and not through errno, which is why `status` goes into the error below.
    const int status =
        ::posix_spawn(&pid, restart_.SudoPath.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        auto error = common::SystemError("start", restart_.SudoPath, status);
        log().Error("Cluster.sh was not successful, '%s'", error);
        return error;
    }
    // Never awaited; reaped at a later tick.
    children_.push_back(pid);
    log().Debug("Cluster restart successful");
    return {};
}

} // namespace cluster
