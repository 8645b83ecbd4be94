// The Windows face of files.h: the wide calls of the Windows API on long
// (\\?\) paths, each giving the <cerrno> number of what it met. A FileHandle
// holds a HANDLE. What is the same on every system is in files.cc.
//
// Every file is opened sharing reading, writing and deletion, so that, as
// on other systems, a file that is open may still be renamed or removed,
// and never inheritable: programs Vellora starts get no handle of ours.
// Removal asks for the POSIX way where the system has it (Windows 10 and
// later): the name goes at once, even while someone still has the file
// open, instead of lingering until the last handle closes.
// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cerrno>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/address.h"
#include "platform/files.h"
#include "platform/win32-windows.h"

namespace vellora {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Set out here, not taken from the headers: they declare these only when
// built for Windows 10 and later, and they are asked for at run time.
constexpr DWORD kDispositionDelete = 0x1;           // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosix = 0x2;            // ..._POSIX_SEMANTICS
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // ..._IGNORE_READONLY_ATTRIBUTE
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

HANDLE handleOf(FileHandle f) { return reinterpret_cast<HANDLE>(f); }

int lastErrno() { return win::errnoOf(GetLastError()); }

HANDLE openW(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// A link: a reparse point that stands for another name (a symbolic link or
// a junction). Other reparse points (cloud placeholders, deduplicated files)
// are the files and folders they look like.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
}

bool attributeTag(HANDLE f, FILE_ATTRIBUTE_TAG_INFO* tag) {
  *tag = FILE_ATTRIBUTE_TAG_INFO();
  return GetFileInformationByHandleEx(f, FileAttributeTagInfo, tag, sizeof *tag) != 0;
}

// A folder that opening as a file refused with "access denied" reads as on
// other systems: EISDIR.
int openError(const std::wstring& path) {
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
  }
  return win::errnoOf(err);
}

// --------------------------------------------------------------- the user

// The process's user, and the owner it gives what it creates (the same
// user, or the Administrators group when the process runs elevated): the
// two owners that mean "ours". Read once: a process's token keeps its user.
struct TokenOwners {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
  std::wstring userText;  // the user's SID as S-1-5-...
};

std::vector<BYTE> tokenPart(HANDLE token, TOKEN_INFORMATION_CLASS part) {
  DWORD size = 0;
  GetTokenInformation(token, part, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token, part, buf.data(), size, &size)) buf.clear();
  return buf;
}

std::vector<BYTE> copySid(PSID sid) {
  if (!sid || !IsValidSid(sid)) return {};
  const BYTE* p = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(p, p + GetLengthSid(sid));
}

const TokenOwners& tokenOwners() {
  static const TokenOwners owners = [] {
    TokenOwners o;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return o;
    win::Handle token(raw);
    std::vector<BYTE> user = tokenPart(token.get(), TokenUser);
    if (!user.empty()) o.user = copySid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    std::vector<BYTE> owner = tokenPart(token.get(), TokenOwner);
    if (!owner.empty()) o.owner = copySid(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner);
    wchar_t* text = nullptr;
    if (!o.user.empty() && ConvertSidToStringSidW(o.user.data(), &text)) {
      o.userText = text;
      LocalFree(text);
    }
    return o;
  }();
  return owners;
}

bool sameSid(PSID sid, const std::vector<BYTE>& ours) {
  return !ours.empty() && EqualSid(sid, const_cast<BYTE*>(ours.data()));
}

// Whether the volume of the open file `f` keeps owners and access lists
// at all (FAT and exFAT do not).
bool keepsOwners(HANDLE f) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(f, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return true;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// Whether the owner of the open file `f` (opened with READ_CONTROL) is this
// process's user. On a volume that keeps no owners, everything is the
// user's: no other user is kept apart from it either.
bool ownedByThisUser(HANDLE f) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(f, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &sd);
  bool mine = false;
  if (rc == ERROR_SUCCESS && owner) {
    const TokenOwners& us = tokenOwners();
    mine = sameSid(owner, us.user) || sameSid(owner, us.owner);
  }
  if (sd) LocalFree(sd);
  return mine || !keepsOwners(f);
}

// The security of a folder private to this user: full control for the user
// and for the system, inherited by everything made inside it, and nothing
// inherited from the folders above. Made once; null when it cannot be.
PSECURITY_DESCRIPTOR privateFolderSecurity() {
  static const PSECURITY_DESCRIPTOR sd = []() -> PSECURITY_DESCRIPTOR {
    const std::wstring& user = tokenOwners().userText;
    if (user.empty()) return nullptr;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made,
                                                              nullptr))
      return nullptr;
    return made;  // kept for the life of the process
  }();
  return sd;
}

// --------------------------------------------------------------- removal

enum class Removable { kFileOrLink, kFolder, kAny };

// Marks the entry open as `f` (opened with DELETE) for deletion.
int markDeleted(HANDLE f, DWORD attributes) {
  for (DWORD flags : {kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly,
                      kDispositionDelete | kDispositionPosix}) {
    struct {
      DWORD Flags;
    } ex{flags};
    if (SetFileInformationByHandle(f, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  }
  // An older system or a file system without the POSIX way, or a failure
  // that the classic way will name as well: the classic way.
  // The classic deletion refuses a read-only file: the attribute goes first,
  // and comes back should the deletion still fail.
  bool cleared = false;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    cleared = SetFileInformationByHandle(f, FileBasicInfo, &basic, sizeof basic) != 0;
  }
  FILE_DISPOSITION_INFO del{TRUE};
  if (SetFileInformationByHandle(f, FileDispositionInfo, &del, sizeof del)) return 0;
  int e = lastErrno();
  if (cleared) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    SetFileInformationByHandle(f, FileBasicInfo, &basic, sizeof basic);
  }
  return e;
}

// Removes the entry at `path` itself, a link never followed, when it is of
// the kind `want`.
int removeEntry(const std::wstring& path, Removable want) {
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  win::Handle f(
      openW(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, kFlags));
  if (!f && GetLastError() == ERROR_ACCESS_DENIED)
    f.reset(openW(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, kFlags));
  if (!f) return lastErrno();
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!attributeTag(f.get(), &tag)) return lastErrno();
  const bool folder = !isLink(tag.FileAttributes, tag.ReparseTag) &&
                      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  if (want == Removable::kFileOrLink && folder) return EISDIR;
  if (want == Removable::kFolder && !folder) return ENOTDIR;
  return markDeleted(f.get(), tag.FileAttributes);
}

// `dir` and a name in it.
std::wstring childOf(const std::wstring& dir, const wchar_t* name) {
  std::wstring p = dir;
  if (!p.empty() && p.back() != L'\\') p += L'\\';
  return p + name;
}

// Calls `each` with the name and attributes of every entry of the folder
// `dir` but "." and "..". 0, or the error of reading the folder.
template <typename Each>
int forEachEntry(const std::wstring& dir, Each each) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(childOf(dir, L"*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Nothing matched: an empty folder without "." and ".." (a volume's
    // root).
    // A file, not a folder, reads as one of several errors, depending on
    // the system.
    DWORD a = GetFileAttributesW(dir.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    if (a != INVALID_FILE_ATTRIBUTES && err == ERROR_FILE_NOT_FOUND) return 0;
    return win::errnoOf(err);
  }
  int result = 0;
  do {
    const wchar_t* n = data.cFileName;
    if (std::wcscmp(n, L".") == 0 || std::wcscmp(n, L"..") == 0) continue;
    each(n, data.dwFileAttributes);
  } while (FindNextFileW(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) result = lastErrno();
  FindClose(find);
  return result;
}

// Removes the folder `dir` with everything in it. A reparse point inside,
// link or not, is removed as an entry, never entered.
int removeFolderTree(const std::wstring& dir) {
  int first = 0;
  auto note = [&first](int e) {
    if (e && e != ENOENT && !first) first = e;
  };
  note(forEachEntry(dir, [&](const wchar_t* name, DWORD attributes) {
    const std::wstring child = childOf(dir, name);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      note(removeFolderTree(child));
    } else {
      note(removeEntry(child, Removable::kAny));
    }
  }));
  int e = removeEntry(dir, Removable::kFolder);
  // The first failure inside explains why the folder is not empty.
  if (e == ENOTEMPTY && first) return first;
  note(e);
  return first;
}

// Which file an open handle reaches: its volume, its number there and the
// time it was made. Volume and number name one file of the machine while it
// exists; the time tells a new file from a removed one whose number came
// round again (as inode numbers do, where Wine stands in for Windows).
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t created = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool identify(HANDLE f, FileIdentity* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id->created =
      (uint64_t{info.ftCreationTime.dwHighDateTime} << 32) | info.ftCreationTime.dwLowDateTime;
  return true;
}

// Whether `path` (a link at its end not followed) names the file `id`, and
// that file is not being removed.
bool stillNames(const std::wstring& path, const FileIdentity& id) {
  win::Handle now(openW(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  FILE_STANDARD_INFO standard;
  FileIdentity seen;
  return now &&
         !(GetFileInformationByHandleEx(now.get(), FileStandardInfo, &standard, sizeof standard) &&
           standard.DeletePending) &&
         identify(now.get(), &seen) && seen == id;
}

}  // namespace

// ------------------------------------------------------------ paths, folders

int pathInfo(const std::string& path, bool followLink, PathInfo* out) {
  *out = PathInfo();
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  bool ownerReadable = true;
  win::Handle f(openW(w, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  if (!f && GetLastError() == ERROR_ACCESS_DENIED) {
    ownerReadable = false;
    f.reset(openW(w, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  }
  if (!f) {
    DWORD err = GetLastError();
    // A file the system keeps to itself (the paging file) cannot be opened
    // even to read its attributes; its folder's entry still tells what it is.
    WIN32_FILE_ATTRIBUTE_DATA a;
    if ((err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) &&
        GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a) &&
        !(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      out->isFolder = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      out->isFile = !out->isFolder;
      out->size = out->isFile
                      ? static_cast<int64_t>((uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow)
                      : 0;
      return 0;
    }
    return win::errnoOf(err);
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  if (!attributeTag(f.get(), &tag) ||
      !GetFileInformationByHandleEx(f.get(), FileStandardInfo, &standard, sizeof standard))
    return lastErrno();
  const bool link = !followLink && isLink(tag.FileAttributes, tag.ReparseTag);
  out->isFolder = !link && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  out->isFile = !link && !out->isFolder && GetFileType(f.get()) == FILE_TYPE_DISK;
  out->size = out->isFolder ? 0 : standard.EndOfFile.QuadPart;
  out->ownedByUs = ownerReadable && ownedByThisUser(f.get());
  return 0;
}

int makeFolder(const std::string& path, bool privateToUser) {
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (privateToUser) {
    sa.lpSecurityDescriptor = privateFolderSecurity();
    // Better no folder than one that others may read.
    if (!sa.lpSecurityDescriptor) return EACCES;
  }
  return CreateDirectoryW(w.c_str(), privateToUser ? &sa : nullptr) ? 0 : lastErrno();
}

int removeFile(const std::string& path) {
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  return removeEntry(w, Removable::kFileOrLink);
}

int removeEmptyFolder(const std::string& path) {
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  return removeEntry(w, Removable::kFolder);
}

int removeTree(const std::string& path) {
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    int e = lastErrno();
    return e == ENOENT ? 0 : e;
  }
  int e = (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)
              ? removeFolderTree(w)
              : removeEntry(w, Removable::kAny);
  return e == ENOENT ? 0 : e;
}

int listFolder(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  std::wstring w;
  if (int e = win::longPath(dir, &w)) return e;
  return forEachEntry(w,
                      [names](const wchar_t* name, DWORD) { names->push_back(win::toUtf8(name)); });
}

// Windows counts a name's length in UTF-16 units, the header in bytes. A
// name never has more UTF-16 units than UTF-8 bytes, so the units' limit
// taken as bytes is the largest that no name of that many bytes can pass:
// exact for ASCII names, short of the room a name in another script has.
size_t maxNameBytes(const std::string& dir) {
  std::wstring w;
  DWORD longest = 0;
  if (win::longPath(dir, &w) == 0) {
    win::Handle f(openW(w, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (f)
      GetVolumeInformationByHandleW(f.get(), nullptr, 0, nullptr, &longest, nullptr, nullptr, 0);
  }
  return longest > 0 ? longest : 255;
}

int renameNoReplace(const char* from, const char* to) {
  std::wstring f, t;
  int e = win::longPath(from, &f);
  if (!e) e = win::longPath(to, &t);
  if (!e && !MoveFileExW(f.c_str(), t.c_str(), 0)) e = lastErrno();
  if (!e) return 0;
  errno = e;
  return -1;
}

int replaceFile(const std::string& from, const std::string& to) {
  std::wstring f, t;
  if (int e = win::longPath(from, &f)) return e;
  if (int e = win::longPath(to, &t)) return e;
  return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : lastErrno();
}

std::string fileAddress(const std::string& path) {
  std::string absolute = win::toUtf8(win::plainPath(path));
  for (char& c : absolute)
    if (c == '\\') c = '/';
  // file:///C:/... for a drive; file://server/share/... for a network path.
  return (absolute.starts_with("//") ? "file:" : "file:///") + addressPath(absolute);
}

// ------------------------------------------------------------ open files

int openForWriting(const std::string& path, bool exclusive, FileHandle* out) {
  *out = kNoFile;
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  // OPEN_ALWAYS and a truncation rather than CREATE_ALWAYS, which would also
  // refuse a hidden file and drop the file's other streams.
  win::Handle f(openW(w, GENERIC_READ | GENERIC_WRITE, exclusive ? CREATE_NEW : OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL));
  if (!f) return openError(w);
  if (!exclusive && GetLastError() == ERROR_ALREADY_EXISTS) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(f.get(), FileEndOfFileInfo, &end, sizeof end))
      return lastErrno();
  }
  *out = reinterpret_cast<FileHandle>(f.release());
  return 0;
}

int openForReading(const std::string& path, FileHandle* out) {
  *out = kNoFile;
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  HANDLE f = openW(w, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (f == INVALID_HANDLE_VALUE) return openError(w);
  *out = reinterpret_cast<FileHandle>(f);
  return 0;
}

int openForUpdate(const std::string& path, FileHandle* out) {
  *out = kNoFile;
  std::wstring w;
  if (int e = win::longPath(path, &w)) return e;
  HANDLE f = openW(w, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (f == INVALID_HANDLE_VALUE) return openError(w);
  *out = reinterpret_cast<FileHandle>(f);
  return 0;
}

namespace {

// One call moves at most this much: the calls count in 32 bits.
constexpr size_t kMaxRun = size_t{1} << 30;

OVERLAPPED at(int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

}  // namespace

int writeAt(FileHandle f, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    OVERLAPPED ov = at(offset);
    DWORD wrote = 0;
    if (!WriteFile(handleOf(f), data, static_cast<DWORD>(std::min(n, kMaxRun)), &wrote, &ov))
      return lastErrno();
    if (wrote == 0) return EIO;
    data += wrote;
    n -= wrote;
    offset += wrote;
  }
  return 0;
}

int readAt(FileHandle f, char* data, size_t n, int64_t offset, size_t* got) {
  *got = 0;
  while (*got < n) {
    OVERLAPPED ov = at(offset + static_cast<int64_t>(*got));
    DWORD r = 0;
    if (!ReadFile(handleOf(f), data + *got, static_cast<DWORD>(std::min(n - *got, kMaxRun)), &r,
                  &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return win::errnoOf(err);
    }
    if (r == 0) break;
    *got += r;
  }
  return 0;
}

int readSome(FileHandle f, char* data, size_t n, size_t* got) {
  *got = 0;
  DWORD read = 0;
  if (!ReadFile(handleOf(f), data, static_cast<DWORD>(std::min(n, kMaxRun)), &read, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    return win::errnoOf(err);
  }
  *got = read;
  return 0;
}

int handleSize(FileHandle f, int64_t* size) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(handleOf(f), &s)) return lastErrno();
  *size = s.QuadPart;
  return 0;
}

int syncHandle(FileHandle f) { return FlushFileBuffers(handleOf(f)) ? 0 : lastErrno(); }

int closeFile(FileHandle f) { return CloseHandle(handleOf(f)) ? 0 : lastErrno(); }

// Windows has no call that starts a write-back without waiting for it.
void startWriteback(FileHandle, int64_t, int64_t) {}

Error syncFile(const std::string& path) {
  std::wstring w;
  if (int e = win::longPath(path, &w)) return pathError("open", path, e);
  // Windows flushes only through a handle that may write.
  win::Handle f(openW(w, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!f) return pathError("open", path, openError(w));
  if (!FlushFileBuffers(f.get())) return pathError("sync", path, lastErrno());
  if (!CloseHandle(f.release())) return pathError("close", path, lastErrno());
  return Error();
}

namespace {

// Flushes every file under `dir`; the first failure.
Error syncEachFile(const std::wstring& dir, const std::string& shown) {
  Error first;
  int e = forEachEntry(dir, [&](const wchar_t* name, DWORD attributes) {
    if (first || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    const std::wstring child = childOf(dir, name);
    const std::string childShown = shown + "/" + win::toUtf8(name);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      first = syncEachFile(child, childShown);
      return;
    }
    win::Handle f(openW(child, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!f) {
      // Gone since it was listed, or a file this user may not write, and so
      // did not write.
      int err = openError(child);
      if (err != ENOENT && err != EACCES) first = pathError("open", childShown, err);
    } else if (!FlushFileBuffers(f.get())) {
      first = pathError("sync", childShown, lastErrno());
    }
  });
  if (e && !first) first = pathError("open", shown, e);
  return first;
}

}  // namespace

// Windows flushes a whole volume only for an administrator (through the
// volume's own handle). For anyone else, every file under `dir` is flushed
// one by one: slower, but the files a caller wrote there before asking are
// on stable storage all the same.
Error syncFileSystem(const std::string& dir) {
  std::wstring w;
  if (int e = win::longPath(dir, &w)) return pathError("open", dir, e);
  wchar_t root[MAX_PATH + 1], volume[MAX_PATH + 1];
  if (GetVolumePathNameW(w.c_str(), root, MAX_PATH + 1) &&
      GetVolumeNameForVolumeMountPointW(root, volume, MAX_PATH + 1)) {
    std::wstring device = volume;  // \\?\Volume{...}\ : the volume itself without the '\'
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    win::Handle v(CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    if (v && FlushFileBuffers(v.get())) return Error();
  }
  return syncEachFile(w, dir);
}

// ------------------------------------------------------------------ locks
//
// A file is locked with LockFileEx, which the system lets go when the handle
// closes or the process ends, however it ends, and which holds between
// machines on a network share. Windows locks are mandatory: they stop reads
// and writes of the bytes they cover through every other handle, even our
// own. So the lock covers one byte far past any end a file will have, and
// the file stays free to be written while it is locked.
//
// Windows cannot lock a folder that way. A folder's lock is a named event
// instead, named after the folder's volume and number: the object lives
// while its holder keeps a handle to it and vanishes when the last handle
// closes (or the process that held it ends), and only one creator ever gets
// to make it. In the Global namespace, so that Vellora in another session of
// the same user (who shares the temporary folder) sees it too.
//
// A file's waiter blocks in LockFileEx. A folder's asks again every few
// milliseconds, holding no handle of the folder meanwhile: such a handle
// would keep a folder that its holder removes under its name until the
// waiter let go (where removal is not immediate: before Windows 10, and
// under Wine). Waits are short and rare: only for a folder a starting
// Vellora is looking over in that instant.

namespace {

constexpr uint64_t kLockOffset = 0x7FFFFFFFFFFFFFF0;
constexpr DWORD kLockPollMs = 10;

std::wstring folderLockName(const FileIdentity& id) {
  wchar_t name[64];
  std::swprintf(name, 64, L"Global\\vellora-lock-%08llx-%016llx",
                static_cast<unsigned long long>(id.volume),
                static_cast<unsigned long long>(id.index));
  return name;
}

void letGo(FileHandle h) {
  if (h == kNoFile) return;
  // Let go explicitly: the system frees the locks of a closed handle only
  // when it gets round to it. (An event's handle just fails this.)
  OVERLAPPED ov = at(static_cast<int64_t>(kLockOffset));
  UnlockFileEx(handleOf(h), 0, 1, 0, &ov);
  CloseHandle(handleOf(h));
}

// Takes the folder lock of the folder `id`: the event, made by us.
LockState lockFolder(const FileIdentity& id, bool wait, win::Handle* held) {
  const std::wstring name = folderLockName(id);
  for (;;) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    DWORD err = GetLastError();
    if (event && err != ERROR_ALREADY_EXISTS) {
      held->reset(event);
      return LockState::kLocked;
    }
    if (event) CloseHandle(event);
    // Denied: the event exists, made by another user's process, that holds
    // it. Only a clean-up, which does not wait, can meet that: the folders
    // it looks at are not made for this user alone.
    if (!event && err != ERROR_ACCESS_DENIED) return LockState::kFailed;
    if (!wait) return LockState::kBusy;
    if (!event) return LockState::kFailed;
    // Alertable: a function queued to the waiting thread runs here, which
    // is how a test learns that the wait has begun.
    SleepEx(kLockPollMs, TRUE);
  }
}

// Takes the lock of the file open as `f`.
LockState lockFile(HANDLE f, bool wait) {
  OVERLAPPED ov = at(static_cast<int64_t>(kLockOffset));
  const DWORD how = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(f, how, 0, 1, 0, &ov)) return LockState::kLocked;
  DWORD err = GetLastError();
  return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? LockState::kBusy
                                                                : LockState::kFailed;
}

bool removalPending(HANDLE f) {
  FILE_STANDARD_INFO standard;
  return GetFileInformationByHandleEx(f, FileStandardInfo, &standard, sizeof standard) &&
         standard.DeletePending;
}

}  // namespace

void PathLock::release(FileHandle handle) { letGo(handle); }

LockState lockPath(const std::string& path, bool wait, PathLock* lock) {
  *lock = PathLock();
  std::wstring w;
  if (win::longPath(path, &w) != 0) return LockState::kGone;
  win::Handle f(openW(w, GENERIC_READ, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!f) return lastErrno() == ENOENT ? LockState::kGone : LockState::kFailed;
  FILE_ATTRIBUTE_TAG_INFO tag;
  FileIdentity id;
  if (!attributeTag(f.get(), &tag) || !identify(f.get(), &id)) return LockState::kFailed;
  if (isLink(tag.FileAttributes, tag.ReparseTag)) return LockState::kFailed;

  win::Handle held;
  LockState state;
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    f.reset();  // see above: no handle of the folder while waiting
    state = lockFolder(id, wait, &held);
  } else {
    state = lockFile(f.get(), wait);
    if (state == LockState::kLocked) held = std::move(f);
  }
  if (state != LockState::kLocked) return state;
  // Whoever held the lock before us may have removed the entry (and maybe
  // made another under its name): the lock is only worth something while
  // the path still names what we locked.
  const bool folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!stillNames(w, id) || (!folder && removalPending(held.get()))) {
    letGo(reinterpret_cast<FileHandle>(held.release()));
    return LockState::kGone;
  }
  lock->handle_ = reinterpret_cast<FileHandle>(held.release());
  return LockState::kLocked;
}

}  // namespace vellora
