// Whom a machine root and a machine trust (see trust.h).

#include "standin/host/trust.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace standin::host::trust {
namespace {

// Keeps only the permission, setuid, setgid and sticky bits and prints them as four octal digits.
// For example, directory mode 040755 gives "0755"; eight chars hold the four digits plus the
// terminator.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A folder made here: its mode is 0700 whatever the umask, unless someone swapped something
// else in meanwhile (which the root's own check then refuses).
void makeOwnFolder(const std::string& path) {
    // If mkdir fails (the folder exists or cannot be made) nothing is changed; callers judge the
    // outcome by checking the path afterwards.
    if (mkdir(path.c_str(), 0700) != 0) return;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Only a folder owned by the effective user is changed, through a descriptor opened without
    // following links, so the umask's reductions are undone on the folder itself and never through
    // a link.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) (void)fchmod(fd, 0700);
    close(fd);
}

}  // namespace

bool makeFolders(const std::string& folder, std::string* why) {
    struct stat st {};
    if (folder.empty()) {
        *why = "no machine root is named";
        return false;
    }
    // An existing path of any kind, even a link, counts as done here; openRoot judges what it is.
    if (lstat(folder.c_str(), &st) == 0) return true;
    // Every missing folder from the top down.
    for (std::size_t at = folder.find('/', 1); at != std::string::npos;
         at = folder.find('/', at + 1)) {
        // For "/a/b/c" the prefixes are "/a" then "/a/b"; searching from index 1 keeps the leading
        // slash from giving an empty prefix.
        const std::string above = folder.substr(0, at);
        // Only prefixes reported missing (ENOENT) are made; other lstat errors are left to the
        // final check.
        if (lstat(above.c_str(), &st) != 0 && errno == ENOENT) makeOwnFolder(above);
    }
    makeOwnFolder(folder);
    // Success rests on the path existing now, not on the mkdir calls, so a folder made meanwhile
    // by another process also counts.
    if (lstat(folder.c_str(), &st) == 0) return true;
    *why = "cannot make the machine root " + folder + ": " + std::strerror(errno);
    return false;
}

int openRoot(const std::string& root, const RootRule& rule, std::string* why, uid_t* owner) {
    struct stat st {};
    if (lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX] = {};
        // Reads at most PATH_MAX-1 bytes and builds the text from n, since readlink does not
        // terminate it.
        const ssize_t n = readlink(root.c_str(), target, sizeof target - 1);
        *why = "the machine root " + root + " is a symbolic link" +
               (n > 0 ? " (to " + std::string(target, static_cast<std::size_t>(n)) + ")" : "") +
               ": refusing it; name the folder itself, or choose a root of your own";
        return -1;
    }
    // The root itself, never a link to somewhere else (also when one was swapped in just now).
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Permission errors get their own message; any other failure, including O_NOFOLLOW meeting a
    // link swapped in after the lstat, reports strerror below.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        *why = "no permission to reach the machine root " + root;
        return -1;
    }
    if (fd < 0 || fstat(fd, &st) != 0) {
        *why = "cannot open the machine root " + root + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    auto refuse = [&](const std::string& text) {
        *why = text;
        close(fd);
        return -1;
    };
    // A root owned by the user or by uid 0 is accepted. Otherwise it is shared only when the rule
    // allows it, others cannot write it and the user belongs to its group.
    const bool own = st.st_uid == rule.user || st.st_uid == 0;
    const bool shared = !own && rule.sharedWithUsersGroup && (st.st_mode & S_IWOTH) == 0 &&
                        userInGroup(rule.user, st.st_gid);
    if (!own && !shared) {
        return refuse("the machine root " + root + " belongs to user " + std::to_string(st.st_uid) +
                      ", not to this user (" + std::to_string(rule.user) +
                      "): refusing it; choose a root of your own");
    }
    // Group-writable is tolerated when the rule allows it or the root is shared through its group,
    // so 0770 passes then but is refused under a private rule; 0777 is always refused.
    const mode_t writableByOthers = rule.groupMayWrite || shared ? S_IWOTH : (S_IWGRP | S_IWOTH);
    if ((st.st_mode & writableByOthers) != 0) {
        return refuse("the machine root " + root + " is writable by other users (mode " +
                      modeText(st.st_mode) +
                      "): refusing it; make it yours alone (chmod 700) or choose another root");
    }
    // The caller owns the returned descriptor and must close it; the owner uid suits
    // serverIsTrusted's rootOwner.
    if (owner != nullptr) *owner = st.st_uid;
    return fd;
}

bool peerCredentials(int socket, uid_t* uid, gid_t* gid, pid_t* pid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    *uid = cred.uid;
    *gid = cred.gid;
    // pid is optional; uid and gid must be valid pointers.
    if (pid != nullptr) *pid = cred.pid;
    return true;
}

bool userInGroup(uid_t uid, gid_t gid) {
    // Holds the strings getpwuid_r fills in; a failed or empty lookup answers false.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (found->pw_gid == gid) return true;
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    // Fills at most 256 group ids; getgrouplist returns -1 when the list does not fit, and the
    // answer is then false.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    }
    return false;
}

bool serverIsTrusted(int socket, uid_t user, uid_t rootOwner, std::string* why) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!peerCredentials(socket, &uid, &gid)) {
        *why = "cannot tell who serves the machine's socket: refusing it";
        return false;
    }
    // A server run by this user, by uid 0 or by the machine root's owner is accepted.
    if (uid == user || uid == 0 || uid == rootOwner) return true;
    *why = "the machine's socket is served by user " + std::to_string(uid) +
           ", not by this user (" + std::to_string(user) + "): refusing it";
    return false;
}

}  // namespace standin::host::trust
