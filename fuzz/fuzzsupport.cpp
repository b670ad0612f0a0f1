/*
 * Shared helpers for the fuzz targets. Fail prints and aborts, and FUZZ_CHECK routes every failed
 * check through it. NewMachine builds a verifier-on machine and fails on any driver store error.
 * It then plugs an adapter and installs the ghostport root device once, so both driver libraries
 * get mapped, and pins those libraries with dlopen before removing both devices. Outstanding is a
 * mutex-guarded counter that callers raise before each request and lower on completion, then wait
 * on with a time bound.
 */
#include "fuzzsupport.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

void Fail(const std::string &message)
{
    std::fprintf(stderr, "fuzz: %s\n", message.c_str());
    // abort does not flush stdio streams, so the message is pushed out before the process ends.
    std::fflush(stderr);
    std::abort();
}

std::string DriverDirectory() { return FUZZ_DRIVER_DIR; }

std::unique_ptr<simmachine::Machine> NewMachine()
{
    simmachine::MachineOptions options;
    options.driverDirectory = DriverDirectory();
    options.verifier = true;
    // A report from the verifier ends the run through Fail, with the report in the message.
    options.onVerifierReport = [](const std::string &report) { Fail("verifier: " + report); };
    auto machine = std::make_unique<simmachine::Machine>(options);
    // Fail never returns, so only the first driver store error is printed.
    for (const std::string &e : machine->DriverStoreErrors()) {
        Fail("driver store: " + e);
    }

    // Both drivers are loaded once by the machine, the way it loads them,
    // and then kept mapped; their devices go again.
    simmachine::AdapterHandle adapter;
    simmachine::MachineResult r =
        machine->PlugAdapter(simmachine::StandardAdapter(simmachine::MakeUniqueId(u"warm-up")), &adapter);
    FUZZ_CHECK(r, r.message);
    std::u16string port;
    r = machine->InstallRootDevice(DriverDirectory() + "/ghostport.inf", u"UMDF\\ghostport", &port);
    FUZZ_CHECK(r, r.message);
    for (const char *library : {"tetherline.so", "ghostport.so"}) {
        const std::string path = DriverDirectory() + "/" + library;
        // RTLD_NOLOAD makes dlopen succeed only if the library is already mapped, which proves the
        // plug and install above loaded it. RTLD_NODELETE keeps it mapped after the machine drops
        // it.
        FUZZ_CHECK(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE) != nullptr,
                   path + " is not loaded");
    }
    r = machine->RemoveRootDevice(port);
    FUZZ_CHECK(r, r.message);
    r = machine->UnplugAdapter(adapter);
    FUZZ_CHECK(r, r.message);
    // Callers get a machine with no devices, as the header promises.
    FUZZ_CHECK(machine->Devices().empty(), "devices left after the warm-up");
    return machine;
}

void Outstanding::Add()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
}

void Outstanding::Done()
{
    std::lock_guard<std::mutex> lock(mu_);
    // Only the step that reaches zero wakes waiters; WaitAll rechecks the count itself.
    if (--count_ == 0) {
        cv_.notify_all();
    }
}

void Outstanding::WaitAll(std::chrono::milliseconds bound, const std::string &what)
{
    std::unique_lock<std::mutex> lock(mu_);
    // With a predicate, wait_for returns false only when the bound ran out and the count is still
    // nonzero, so spurious wakeups are harmless.
    if (!cv_.wait_for(lock, bound, [&] { return count_ == 0; })) {
        Fail(std::to_string(count_) + " " + what + " did not complete within " + std::to_string(bound.count()) +
             " ms");
    }
}

std::string TempDirectory(const std::string &prefix)
{
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(base) + "/" + prefix + "-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path; /tmp is
        // tried only when /dev/shm fails.
        if (mkdtemp(pattern.data()) != nullptr) {
            return pattern;
        }
    }
    Fail("cannot make a temporary directory");
}

std::vector<uint8_t> IdBytes(const std::u16string &id)
{
    std::vector<uint8_t> bytes(128, 0);
    // The bound 2*i+1 < 128 stops after unit 63, so at most 64 units are kept. For example, unit
    // 0x1234 becomes bytes 34 12, and a three-unit id leaves bytes 6 to 127 zero.
    for (size_t i = 0; i < id.size() && 2 * i + 1 < bytes.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(id[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(id[i] >> 8);
    }
    return bytes;
}

}  // namespace fuzzsupport
