#include "Swap.h"

#include <cstdio>
#include <fstream>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#endif

namespace kelswap {

Names programNames() {
#if defined(_WIN32)
    return {"kelcon.exe", "kelcon.ex_"};
#else
    return {"kelcon", "kelcon.ex_"};
#endif
}

namespace {

void startInPlace(const std::string& program, const Restart& restart) {
#if defined(_WIN32)
    (void)restart;
    _execl(program.c_str(), program.c_str(), nullptr);
#else
    // The update arrives from a zip archive, which keeps no execute permission: without it the
    // old program would be gone and the new one could not start.
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0)
        ::chmod(program.c_str(), st.st_mode | ((st.st_mode & 0444) >> 2));
    // A relative name with a slash, so exec does not search PATH for it; absolute once the
    // working folder is to change.
    std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    if (!restart.folder.empty()) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved))
            path = resolved;
        // A folder that is gone: the program starts here rather than not at all.
        (void)!::chdir(restart.folder.c_str());
    }
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> arguments = restart.arguments;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
#endif
}

#if !defined(_WIN32)
// Any process whose executable is this file: the old program, however it was started.
bool isRunning(const std::string& program) {
    char resolved[PATH_MAX];
    if (!::realpath(program.c_str(), resolved))
        return false;
    const std::string wanted(resolved);
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string link = std::string("/proc/") + e->d_name + "/exe";
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        if (std::string(target, std::size_t(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}
#endif

} // namespace

std::optional<Restart> parseArguments(int argc, const char* const* argv) {
    Restart r;
    if (argc <= 1)
        return r;
    if (std::string(argv[1]) != "--restart-in" || argc < 3 || argv[2][0] == '\0')
        return std::nullopt;
    r.folder = argv[2];
    if (argc == 3)
        return r;
    if (std::string(argv[3]) != "--")
        return std::nullopt;
    for (int i = 4; i < argc; ++i)
        r.arguments.emplace_back(argv[i]);
    return r;
}

FileOperations systemOperations(const Restart& restart) {
    return {
        [](const std::string& name) { return std::ifstream(name, std::ios::binary).is_open(); },
            [](const std::string& name) { return std::remove(name.c_str()) == 0; },
            [](const std::string& from, const std::string& to) {
                return std::rename(from.c_str(), to.c_str()) == 0;
            },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
            [restart](const std::string& program) { startInPlace(program, restart); },
#if defined(_WIN32)
            // Windows keeps a running program's file from being deleted; the delete is the test.
            [](const std::string&) { return false; },
#else
            isRunning,
#endif
    };
}

void swapProgram(const Names& names, const FileOperations& ops, std::chrono::milliseconds interval,
                 int rounds) {
    if (!ops.canRead(names.newProgram) || !ops.canRead(names.program))
        return;
    for (int round = 0; round < rounds; ++round) {
        ops.sleep(interval);
        // The old program still running (or its file held open) keeps the file from going.
        if (ops.running && ops.running(names.program))
            continue;
        if (!ops.remove(names.program))
            continue;
        // A failed rename leaves no program behind; nothing here can bring it back.
        if (ops.rename(names.newProgram, names.program))
            ops.start(names.program);
        return;
    }
}

} // namespace kelswap
