#pragma once
// The machine this process belongs to: its root folder and the mapping between Windows paths
// and host paths.
//
// The root is one host folder, chosen by the environment variable VQ36_MACHINE_ROOT; without
// it, $HOME/.local/share/vq36/machine (or /tmp/vq36-machine-<uid> without a home). Below it:
//   drive_c/...         the c: drive (other letters likewise: drive_d/ ...)
//   registry.sqlite3    the machine's registry
//
// Windows paths map as follows (drive letters case-insensitive, '\' and '/' both separators):
//   c:\dir\file         <root>/drive_c/dir/file
//   \dir\file           the same (the root of the current drive, always c: here)
//   z:\dir\file         /dir/file: drive z: is the host's own file system, as a way to name
//                       files outside the machine (build outputs)
//   /dir/file           a host path, taken as it is
//   dir\file            relative to the process's current folder
// "." and ".." are resolved by name and never climb above a drive's root. The file system of
// the platform ignores case: every component that exists under another case on the host is
// found under that case. UNC paths (\\server\share) are not supported.

#include <string>

namespace standin::win32 {

// The current machine root (an absolute, canonical host path). Created when missing, with the
// missing folders above it, each for this user alone (0700, whatever the umask).
std::string machineRoot();

// Whether this process may use its machine root: a root that is a symbolic link, belongs to
// another user, or is writable by others is refused (*why then says so, naming the root), and
// nothing of the machine is read from it or written into it: its registry does not open, its
// drives map to no host path, no module is found in it, and no connection is made to its
// socket. A root named on purpose (VQ36_MACHINE_ROOT, setMachineRoot) may be another user's
// that is shared with a group of this user's, as `vq36 machine run --group` makes it.
bool machineRootTrusted(std::string* why = nullptr);

// Connects to the machine that serves the root: the socket, or -1 (*why says why, errno is
// EACCES for a refusal or a permission problem) when the root is refused, no machine runs on
// it, or the process serving it is neither this user, the superuser nor the root's owner.
int connectToMachine(std::string* why = nullptr);

// Points this process at another machine root: creates the folder (and its drive_c), makes it
// canonical, exports it in VQ36_MACHINE_ROOT so that programs this process starts use it too,
// and closes this process's connection to the previous machine's registry. Handles of keys of
// the previous registry stay valid as handles but refer to keys that no longer exist.
void setMachineRoot(const std::string& hostFolder);

// Maps a Windows path to a host path. False for a null, empty or unsupported path.
bool toHostPath(const char* windowsPath, std::string* hostPath);

// Maps a host path back to a Windows path: "c:\..." below the root's drive folders, else
// "z:\..." (absolute, with the real case of existing components).
std::string toWindowsPath(const std::string& hostPath);

// Lower-cases one character of code page 1252 (as CharLowerA does).
char lowerAnsi(char c);
std::string lowerAnsi(std::string s);

}  // namespace standin::win32
