#pragma once
// Whom a machine root and a machine trust: the one check that the machine (when it takes its
// root, and when a process connects) and every program of the machine (when it chooses its
// root, and when it connects) make.
//
// A root is a folder of the user's own: never a symbolic link, owned by the user (or by the
// superuser), and writable by nobody else. The folders made on the way to a root are the
// user's alone (0700), whatever the umask, so that nobody can swap another root in before the
// machine or the program takes it.

#include <sys/types.h>

#include <string>

namespace standin::host::trust {

// What a root may be besides a folder of the user's own, not writable by group or others.
struct RootRule {
    uid_t user = 0;
    // The root's group may write it (a machine shared with a group: 0770).
    bool groupMayWrite = false;
    // A root of another user is taken when it is shared with a group of which `user` is a
    // member, and nobody outside that group may write it (a root the user named on purpose).
    bool sharedWithUsersGroup = false;
};

// Makes `folder` when it does not exist, with every missing folder above it, each with mode
// 0700 set explicitly. False (with *why) when the folder is still missing afterwards.
bool makeFolders(const std::string& folder, std::string* why);

// Opens the root folder itself (O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) and checks it against
// `rule`: the descriptor, or -1 with *why, a sentence that names the root and what is wrong.
// *owner receives the root's owner when not null.
int openRoot(const std::string& root, const RootRule& rule, std::string* why,
             uid_t* owner = nullptr);

// The user, group and process of a connection's other end; false when they cannot be had.
bool peerCredentials(int socket, uid_t* uid, gid_t* gid, pid_t* pid = nullptr);

// Whether `uid` is a member of group `gid` (its primary group or a supplementary one).
bool userInGroup(uid_t uid, gid_t gid);

// A program's check of the machine it connected to: the server runs as `user`, as the
// superuser, or as `rootOwner` (the owner of the root it serves, which the program trusted).
// False with *why otherwise.
bool serverIsTrusted(int socket, uid_t user, uid_t rootOwner, std::string* why);

}  // namespace standin::host::trust
