// The removal storm on a machine daemon, reached through the client library
// as any program reaches it.
#include <gtest/gtest.h>

#include "admin_daemon.h"
#include "storm.h"

namespace {

// Puts the storm on a machine daemon run as a child process: plugging and unplugging go over the
// daemon's administration connection, and faults are read from the daemon's log.
class DaemonTarget : public storm::StormTarget {
public:
    // Start also switches this process's program calls over to the daemon, through
    // AdminDaemon::Start.
    bool Start() { return daemon_.Start({"--no-adapters", "--drivers", STORM_DRIVER_DIR}); }

    std::string Name() const override { return "the machine daemon"; }
    std::string DriverDirectory() const override { return STORM_DRIVER_DIR; }

    bool Plug(const std::u16string &uniqueId, std::u16string *instanceId, std::string *error) override
    {
        // Each UTF-16 unit of the unique id is narrowed to one char for the wire.
        return daemon_.Plug(std::string(uniqueId.begin(), uniqueId.end()), instanceId, error);
    }

    bool Unplug(const std::u16string &instanceId, std::string *error) override
    {
        return daemon_.Unplug(instanceId, error);
    }

    std::vector<std::string> Faults() override
    {
        std::vector<std::string> faults;
        const std::string log = daemon_.Process().Log();
        size_t at = 0;
        // Each log line that holds "verifier" gives one entry, from that word to the line's end;
        // the search resumes at the newline, so a second match on the same line adds nothing. The
        // log is read again on each call, so earlier entries come back first.
        while ((at = log.find("verifier", at)) != std::string::npos) {
            const size_t end = log.find('\n', at);
            faults.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? log.size() : end;
        }
        // A dropped connection adds one entry carrying the whole log.
        if (!daemon_.Alive()) {
            faults.push_back("the daemon is gone:\n" + log);
        }
        return faults;
    }

    // The daemon's adapters cannot be seen from here, so the round does not wait for a read.
    bool WaitUntilRead(const std::u16string &, std::chrono::milliseconds) override { return true; }
    std::optional<ULONG> AdapterBaudRate(const std::u16string &) override { return std::nullopt; }
    std::optional<std::map<std::string, size_t>> DeviceObjects(const std::u16string &) override { return std::nullopt; }

private:
    daemontest::AdminDaemon daemon_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer builds run 15 rounds instead of 60.
constexpr unsigned kDefaultRounds = 15;
#else
constexpr unsigned kDefaultRounds = 60;
#endif

TEST(RemovalStorm, Daemon)
{
    storm::StormOptions options = storm::OptionsFromEnvironment(kDefaultRounds);
    DaemonTarget target;
    ASSERT_TRUE(target.Start());
    storm::RunStorm(target, options);
}

}  // namespace
