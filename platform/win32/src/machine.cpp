// The machine root and the mapping between Windows paths and host paths.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "internal.h"
#include "standin/host/trust.h"
#include "standin/host/wire.h"
#include "standin/win32/machine.h"
#include "standin/win32/testing.h"

namespace standin::win32 {
namespace {

// A set, non-empty value names the root on purpose; setMachineRoot writes the chosen path back
// into it, so programs this process starts later pick the same machine.
constexpr const char* kRootVariable = "VQ36_MACHINE_ROOT";

// Guards gRoot; every reader takes it and lets chooseRoot pick the root lazily on first use.
std::mutex gRootMutex;
// The chosen root (canonical once trusted; empty until chosen) and whether this process may use
// it: a root that another user could have made or changed is refused, and nothing of the
// machine is then read from it or written into it.
struct RootState {
    std::string path;
    bool trusted = false;
    std::string why;  // the refusal, when not trusted
    uid_t owner = 0;  // the root's owner, when trusted
};
// An empty path means no root is chosen yet; setMachineRootState empties it so the next call
// chooses again.
RootState gRoot;

// HOME counts only when absolute; otherwise the folder is per user under /tmp, e.g. uid 1000 gives
// /tmp/vq36-machine-1000.
std::string defaultRoot() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/vq36/machine";
    return "/tmp/vq36-machine-" + std::to_string(getuid());
}

// Makes the folder (and the missing ones above it, each for this user alone) when it does not
// exist, checks it as the machine checks its root, and only then makes its c: drive. A root
// named on purpose (`named`) may be another user's shared with one of this user's groups (a
// machine started for a group); the default root is this user's own or nothing.
RootState prepareRoot(const std::string& folder, bool named) {
    // Each early return leaves trusted false, with why filled in by the trust helper and path
    // still as given.
    RootState state;
    state.path = folder;
    host::trust::RootRule rule;
    rule.user = geteuid();
    rule.groupMayWrite = true;  // the owner's own machine may be shared with a group
    rule.sharedWithUsersGroup = named;
    if (!host::trust::makeFolders(folder, &state.why)) return state;
    host::wire::Fd root(host::trust::openRoot(folder, rule, &state.why, &state.owner));
    if (!root.valid()) return state;
    // Trust is settled before the drive is made, so a failed mkdirat never turns a checked root
    // into a refused one.
    state.trusted = true;
    state.why.clear();
    // mkdirat works relative to the descriptor that was checked, so drive_c lands in that very
    // folder even if the path is swapped afterwards.
    if (mkdirat(root.get(), "drive_c", 0700) != 0 && errno != EEXIST) {
        // Left to fail later as a missing drive does.
    }
    // realpath fails only on odd paths here; the folder as given is then kept.
    std::string canonical = detail::canonicalHostPath(folder);
    if (!canonical.empty()) state.path = canonical;
    return state;
}

// gRootMutex held. Chooses the root when none is chosen yet.
void chooseRoot() {
    // A refused root also has its path set, so the refusal sticks until setMachineRoot or
    // setMachineRootState replaces it.
    if (!gRoot.path.empty()) return;
    const char* chosen = std::getenv(kRootVariable);
    // An empty variable counts as unset: the default root, checked as this user's own.
    const bool named = chosen != nullptr && chosen[0] != '\0';
    gRoot = prepareRoot(named ? std::string(chosen) : defaultRoot(), named);
}

// Runs while start <= size so the last piece is seen; empty pieces and "." are dropped, and ".."
// never climbs above the start. "/a//b/../c" gives ["a","c"], and "../x" gives ["x"].
std::vector<std::string> splitComponents(const std::string& rest) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string piece = rest.substr(start, end - start);
        if (piece == "..") {
            if (!components.empty()) components.pop_back();
        } else if (!piece.empty() && piece != ".") {
            components.push_back(piece);
        }
        start = end + 1;
    }
    return components;
}

// Joins components below `base`; each component that exists under another case is taken with
// the case it has on the host.
std::string resolveIgnoringCase(const std::string& base, const std::vector<std::string>& parts) {
    // Once a component is missing under every case, searching stops and the rest are joined as
    // given, since nothing can exist below a missing folder.
    std::string current = base;
    bool searching = true;
    for (const std::string& part : parts) {
        // A base of "/" would otherwise give "//etc".
        std::string next = (current == "/" ? "" : current) + "/" + part;
        if (searching) {
            struct stat st;
            // lstat makes an exact name that is a symbolic link count as found without a folder
            // scan.
            if (lstat(next.c_str(), &st) != 0) {
                bool found = false;
                if (DIR* dir = opendir(current.c_str())) {
                    // The first entry in directory order wins when several names differ only in
                    // case.
                    while (dirent* entry = readdir(dir)) {
                        if (detail::equalsIgnoreCase(entry->d_name, part)) {
                            next = (current == "/" ? "" : current) + "/" + entry->d_name;
                            found = true;
                            break;
                        }
                    }
                    closedir(dir);
                }
                searching = found;
            }
        }
        current = next;
    }
    return current;
}

// Used for paths realpath cannot resolve; ".." above the root is dropped, so "/a/../../b" gives
// "/b", and an empty result becomes "/".
std::string lexicallyNormal(const std::string& absolute) {
    std::string out;
    for (const std::string& part : splitComponents(absolute)) out += "/" + part;
    return out.empty() ? "/" : out;
}

// getcwd fails when the folder is gone or too long; "/" is then taken.
std::string currentFolder() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

}  // namespace

// Lowers byte by byte: 'A' (0x41) becomes 'a' (0x61), and the upper-half capitals also move up by
// 32; every other byte, lowercase included, is returned as it is.
char lowerAnsi(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
    // Code page 1252: the accented capitals, and the four capitals elsewhere in the upper half.
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<char>(u + 32);
    switch (u) {
        case 0x8A:
            return static_cast<char>(0x9A);
        case 0x8C:
            return static_cast<char>(0x9C);
        case 0x8E:
            return static_cast<char>(0x9E);
        case 0x9F:
            return static_cast<char>(0xFF);
        default:
            return c;
    }
}

std::string lowerAnsi(std::string s) {
    for (char& c : s) c = lowerAnsi(c);
    return s;
}

std::string machineRoot() {
    std::lock_guard lock(gRootMutex);
    chooseRoot();
    return gRoot.path;
}

// why gets the refusal text, empty when trusted; callers pass null to test only.
bool machineRootTrusted(std::string* why) {
    std::lock_guard lock(gRootMutex);
    chooseRoot();
    if (why != nullptr) *why = gRoot.why;
    return gRoot.trusted;
}

int connectToMachine(std::string* why) {
    std::string reason;
    RootState root;
    {
        // gRoot is copied under the lock so the connection and the server check run without
        // holding it.
        std::lock_guard lock(gRootMutex);
        chooseRoot();
        root = gRoot;
    }
    if (!root.trusted) {
        if (why != nullptr) *why = root.why;
        errno = EACCES;
        return -1;
    }
    host::wire::Fd s(host::wire::connectTo(root.path));
    if (!s.valid()) {
        // Saved at once, since the string work below may change errno before it is handed back.
        const int error = errno;
        if (why != nullptr) {
            *why = error == EACCES || error == EPERM
                       ? "no permission to reach the machine's socket " +
                             host::wire::socketPath(root.path)
                       : "no machine runs on " + root.path;
        }
        errno = error;
        return -1;
    }
    // The peer must match both this process's user and the root's owner found when the root was
    // checked; the socket is closed by Fd on refusal.
    if (!host::trust::serverIsTrusted(s.get(), geteuid(), root.owner, &reason)) {
        if (why != nullptr) *why = reason + " (machine root " + root.path + ")";
        errno = EACCES;
        return -1;
    }
    // The caller owns the returned descriptor.
    return s.release();
}

void setMachineRoot(const std::string& hostFolder) {
    {
        std::lock_guard lock(gRootMutex);
        // A relative folder is taken from the current folder; an empty one is passed on as it is.
        std::string absolute = hostFolder.empty() || hostFolder[0] == '/'
                                   ? hostFolder
                                   : currentFolder() + "/" + hostFolder;
        gRoot = prepareRoot(absolute, true);
        setenv(kRootVariable, gRoot.path.c_str(), 1);
    }
    // Called after gRootMutex is released.
    detail::registryRootChanged();
}

bool toHostPath(const char* windowsPath, std::string* hostPath) {
    if (windowsPath == nullptr || windowsPath[0] == '\0' || hostPath == nullptr) return false;
    std::string path(windowsPath);
    // The "\\?\" prefix is dropped before any other check.
    if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/')) {
        return false;  // UNC
    }
    // Both tests read the first character before backslashes become slashes, so "\x" and "/x" stay
    // different.
    const bool hostAbsolute = path[0] == '/';
    const bool driveRelativeRoot = path[0] == '\\';
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    // "C:\Windows\..\a" gives drive c, parts ["a"], and machineRoot()/drive_c/a with each part's
    // host case; "z:" maps onto the host's "/" and needs no trusted root.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
        std::vector<std::string> parts = splitComponents(path.substr(2));
        if (drive != 'z' && !machineRootTrusted()) return false;  // nothing below a refused root
        std::string base =
            drive == 'z' ? std::string("/") : machineRoot() + "/drive_" + std::string(1, drive);
        *hostPath = resolveIgnoringCase(base, parts);
        return true;
    }
    if (driveRelativeRoot) {
        if (!machineRootTrusted()) return false;
        *hostPath = resolveIgnoringCase(machineRoot() + "/drive_c", splitComponents(path));
        return true;
    }
    if (hostAbsolute) {
        *hostPath = path;
        return true;
    }
    *hostPath = path;  // relative to the current folder
    return true;
}

std::string toWindowsPath(const std::string& hostPath) {
    // Relative paths are joined to the current folder, then canonical if they exist and lexically
    // normal if not.
    std::string absolute =
        hostPath.empty() || hostPath[0] != '/' ? currentFolder() + "/" + hostPath : hostPath;
    std::string canonical = detail::canonicalHostPath(absolute);
    absolute = canonical.empty() ? lexicallyNormal(absolute) : canonical;
    const std::string prefix = machineRoot() + "/drive_";
    std::string windows;
    // The letter must end the path or precede '/', so a root's "drive_cx" folder is not read as
    // drive c.
    if (absolute.size() > prefix.size() && absolute.compare(0, prefix.size(), prefix) == 0 &&
        std::isalpha(static_cast<unsigned char>(absolute[prefix.size()])) &&
        (absolute.size() == prefix.size() + 1 || absolute[prefix.size() + 1] == '/')) {
        windows =
            std::string(1, absolute[prefix.size()]) + ":" + absolute.substr(prefix.size() + 1);
        // With root /r, "/r/drive_c" gives "c:\", "/r/drive_c/a" gives "c:\a", and "/etc/x" falls
        // through to "z:\etc\x".
        if (windows.size() == 2) windows += "/";
    } else {
        windows = "z:" + absolute;
    }
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

// previous_ is the root chosen before, empty when none was; a failed mkdtemp falls back to a fixed
// folder.
ScopedFreshMachine::ScopedFreshMachine() : previous_(detail::chosenMachineRoot()) {
    char pattern[] = "/tmp/vq36-machine-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string folder = made ? std::string(made) : std::string("/tmp/vq36-machine-fallback");
    std::error_code ec;
    std::filesystem::create_directories(folder + "/drive_c/Windows/System32", ec);
    setMachineRoot(folder);
    root_ = machineRoot();
}

ScopedFreshMachine::~ScopedFreshMachine() {
    // With no earlier root the variable is removed, and setMachineRootState resets the state so
    // the next use chooses afresh.
    if (previous_.empty()) {
        unsetenv(kRootVariable);
    } else {
        setenv(kRootVariable, previous_.c_str(), 1);
    }
    detail::setMachineRootState(previous_);
    detail::registryRootChanged();
    std::error_code ec;
    // Removed last, after nothing points at it any more.
    std::filesystem::remove_all(root_, ec);
}

std::string ScopedFreshMachine::host(const char* windowsPath) const {
    std::string out;
    // An empty string when toHostPath refuses the path.
    toHostPath(windowsPath, &out);
    return out;
}

namespace detail {

void setMachineRootState(const std::string& root) {
    std::lock_guard lock(gRootMutex);
    struct stat st {};
    // A root that no longer exists is forgotten rather than checked.
    if (root.empty() || lstat(root.c_str(), &st) != 0) {
        gRoot = RootState{};  // chosen afresh when next asked for
    } else {
        gRoot = prepareRoot(root, true);
    }
}

std::string chosenMachineRoot() {
    std::lock_guard lock(gRootMutex);
    return gRoot.path;
}

bool hostFileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hostDirectoryExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "a" gives ".", "/a" gives "/", "/a/b" gives "/a", and "/a/" gives "/a".
std::string hostDirName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string hostBaseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    // "/a/b" gives "b", and a trailing slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string canonicalHostPath(const std::string& path) {
    char buffer[PATH_MAX];
    // Empty when the path does not exist; callers treat empty as not resolved.
    if (realpath(path.c_str(), buffer) == nullptr) return {};
    return buffer;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAnsi(a[i]) != lowerAnsi(b[i])) return false;
    }
    return true;
}

std::string mainProgramPath() {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so one byte is kept back for it; failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

}  // namespace detail
}  // namespace standin::win32
