// Files that keep the machine's state between runs, written so that neither a
// crash nor a damaged disk can pass off a wrong file as a good one.
//
// A state file is one header line and a body:
//
//   <format> <version> <body length in bytes> <CRC-32 of the body, 8 hex digits>
//   <body>
//
// Writing goes to a temporary file beside the target ("<name>.tmp-<pid>-<n>"),
// which is written, fsynced, renamed over the target, and then the directory
// is fsynced; every step is checked. So after a crash the target is either
// the old or the new file, and a reported success is on the disk.
//
// Reading checks the header, the length (a truncated or extended file) and
// the checksum (a file that still parses but was damaged) and never changes
// the file. Its messages name the file and say what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simmachine {

struct StateFileResult {
    enum class Status {
        Ok,
        Missing,  // reading: there is no such file
        Corrupt,  // reading: the file is there but not a good one
        IoError,  // the system refused an operation
    };
    Status status = Status::Ok;
    std::string message;  // empty when Ok

    explicit operator bool() const { return status == Status::Ok; }
};

// The largest state file read (a bigger one is reported, not loaded).
inline constexpr size_t kMaxStateFileSize = size_t(256) << 20;

uint32_t Crc32(std::string_view data);

// `format` is one word without spaces; `version` is at least 1.
StateFileResult WriteStateFile(const std::string &path, std::string_view format, unsigned version,
                               std::string_view body);
StateFileResult ReadStateFile(const std::string &path, std::string_view format, unsigned version,
                              std::string *body);
// Removes temporary files WriteStateFile left beside `path` (a crash in the
// middle of a write); *removed lists them. Nothing else is touched.
StateFileResult SweepStateFileTemps(const std::string &path, std::vector<std::string> *removed = nullptr);

}  // namespace simmachine
