#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelswap {

// What the installer does to the world, so the loop can be run against fakes or a test folder.
struct FileOperations {
    std::function<bool(const std::string&)> canRead;                    // open for reading, close
    std::function<bool(const std::string&)> remove;                     // false while the file is held
    std::function<bool(const std::string&, const std::string&)> rename; // from, to
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string&)> start; // in place of this process
    // Some process still runs the program. On Linux the file of a running program can be deleted
    // at once, so whether it can be deleted says nothing about whether the program has ended.
    std::function<bool(const std::string&)> running;
};

struct Names {
    std::string program;    // the console's executable
    std::string newProgram; // the update, unpacked beside it
};

// The program's names in the working folder.
Names programNames();

// Where and how the new program starts: the working folder and the options the old one had, so
// an updated console opens the same databases. Empty folder: in the installer's folder.
struct Restart {
    std::string folder;
    std::vector<std::string> arguments;
};

// "--restart-in FOLDER [-- ARGUMENT...]" (argv[0] is the installer itself); no arguments: an
// empty Restart. Anything else: nullopt, and the installer does nothing.
std::optional<Restart> parseArguments(int argc, const char* const* argv);

// The real operations: files of the working folder, and the new program started with exec in
// the restart's folder with its arguments.
FileOperations systemOperations(const Restart& restart = {});

// Waits until no process runs the program any more and its file can be deleted (a try every
// interval, at most `rounds` tries), puts the new program in its place and starts it. Any failure
// just ends the wait.
void swapProgram(const Names& names, const FileOperations& ops, std::chrono::milliseconds interval,
                 int rounds);

} // namespace kelswap
