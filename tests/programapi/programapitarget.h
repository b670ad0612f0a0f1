// The program API suite runs against every backend a program can have. A
// backend under test comes as a ProgramApiTarget: while one exists, the
// process's Win32 calls reach its machine, and it offers the few controls a
// program has no Windows call for (plugging adapters, the machine's facts).
//
// Adding a backend: implement ProgramApiTarget in a source file of this
// suite and instantiate the cases with it:
//
//   INSTANTIATE_TEST_SUITE_P(Daemon, ProgramApiTest,
//       ::testing::Values(programapitest::Backend{"Daemon", [] { return MakeDaemonTarget(); }}),
//       programapitest::BackendName);
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "tempdir.h"
#include "win32/programapi.h"

namespace programapitest {

class ProgramApiTarget {
public:
    virtual ~ProgramApiTarget() = default;

    // Absolute path of a directory that holds the system's driver packages
    // (ghostport.inf, tetherline.inf) as the machine can install them.
    virtual std::string DriverDirectory() const = 0;
    // Plugs a standard loopback adapter with this unique id (64 code units)
    // and returns the instance id of its device node; empty on failure.
    virtual std::u16string PlugLoopbackAdapter(const std::u16string &uniqueId) = 0;
    // Pulls the adapter out; false on failure.
    virtual bool UnplugAdapter(const std::u16string &instanceId) = 0;
    virtual bool SetFacts(const winplat::SystemFacts &facts) = 0;
};

struct Backend {
    std::string name;
    std::function<std::unique_ptr<ProgramApiTarget>()> make;
};

inline void PrintTo(const Backend &backend, std::ostream *os) { *os << backend.name; }
inline std::string BackendName(const ::testing::TestParamInfo<Backend> &info) { return info.param.name; }

// The suite's fixture: a started backend per test, and temporary files the
// machine can read.
class ProgramApiTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        target_ = GetParam().make();
        ASSERT_TRUE(target_) << "the backend could not be started";
    }

    void TearDown() override { target_.reset(); }

    ProgramApiTarget &Target() { return *target_; }

    // A file of the test's own with these contents; its absolute path.
    std::string TempFile(const std::string &name, const std::string &contents)
    {
        if (!tempDir_) {
            tempDir_ = std::make_unique<testsupport::TempDir>("programapi");
        }
        EXPECT_FALSE(tempDir_->Path().empty());
        const auto path = std::filesystem::path(tempDir_->Path()) / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

private:
    std::unique_ptr<ProgramApiTarget> target_;
    std::unique_ptr<testsupport::TempDir> tempDir_;  // made by the first TempFile
};

}  // namespace programapitest
