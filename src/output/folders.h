// Folders: the default output folder, the output folder a request may
// name, private temporary folders and their removal.
#pragma once

#include <string>

#include "platform/files.h"
#include "util/error.h"

namespace vellora {

// The folder under the system's temporary folder for new workspaces and
// staging folders ($TMPDIR, else /tmp).
std::string tempRoot();

// Makes a new private folder named `prefix` plus 12 random hexadecimal
// digits under tempRoot(); its path goes to *path. The folder is locked
// through *lock for as long as the caller keeps it (see removeTempFolder),
// which tells a Vellora starting meanwhile that it is in use. On a file
// system without locks *lock stays empty and the folder works unlocked.
Error makeTempFolder(const std::string& prefix, std::string* path, PathLock* lock);

// Removes a folder made by makeTempFolder with everything in it, then lets
// its lock go. Failures to remove are ignored.
void removeTempFolder(const std::string& path, PathLock* lock);

// Removes what a Vellora that ended without tidying up (killed, or crashed)
// left behind: workspaces and staging folders in `tempRoot`, and hidden
// copies in `outDir`. Only what is provably Vellora's goes: names made
// exactly as Vellora makes them, owned by this user, of the right kind, and
// not locked by a live process. Names are visited in byte order.
void clearLeftovers(const std::string& tempRoot, const std::string& outDir);

// The part of clearLeftovers for one folder of results: hidden copies
// (see hiddenCopyName) that no live process holds.
void clearHiddenCopies(const std::string& dir);

// The default output folder: VELLORA_OUT_DIR exactly as set, else the
// Documents folder (or home plus "Documents") joined with "Vellora".
std::string defaultOutDir();

// Creates `path` and any missing parents with mode 0755; an existing folder
// is success.
Error makeFolders(const std::string& path);

// `candidate` when it names an existing folder, else `fallback`, the
// default output folder (created if missing). A candidate holding a NUL
// character names no folder.
std::string validDir(const std::string& candidate, const std::string& fallback);

// `bytes` random bytes as lowercase hexadecimal digits.
std::string randomHex(size_t bytes);

}  // namespace vellora
