// The terminal's side of comterm: standard input and output, and Ctrl-C.
// The port itself is reached through the Windows API only; what a Windows
// console gives a program (a console read that returns what was typed, a
// control handler that runs on a thread of its own) is made here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace comterm {

class Console {
public:
    // Ctrl-C (SIGINT) and SIGTERM from now on call `onInterrupt`, on a
    // thread of the console's, as a console control handler runs. A closed
    // output no longer ends the process; WriteOutput reports it instead.
    explicit Console(std::function<void()> onInterrupt);
    // Stops the interrupt thread; signals go back to their defaults.
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // False, with Error() telling why, when the console could not be set up.
    bool Ready() const { return error_.empty(); }
    const std::string &Error() const { return error_; }

    // Waits until standard input has something and takes up to `size`
    // bytes of it (a terminal gives a line, a pipe what is there).
    // Returns the count, 0 at end of input, -1 once CancelInput was called,
    // -2 on a read error (ReadError() then tells which, to the same thread).
    long ReadInput(void *buffer, std::size_t size);
    const std::string &ReadError() const { return readError_; }
    // Makes a ReadInput waiting now, and every later one, return -1.
    void CancelInput();

    // All of it to standard output; false when the output is gone.
    bool WriteOutput(const void *data, std::size_t size);

private:
    std::string error_;
    std::string readError_;  // the reading thread's own
};

}  // namespace comterm
