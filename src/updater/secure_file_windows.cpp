// Windows part of the installer's safe keeping. The program runs elevated,
// and the folder it downloads into lies under the program-data folder,
// where ordinary users may create folders: such a folder, or a junction to
// elsewhere, must never receive the installer. So each folder of the path
// that this program owns is accepted only when it is no reparse point, is
// owned by the administrators, the system or this user, and grants writing
// to nobody else; otherwise it is moved aside and made anew with an access
// list of its own. The installer is then read through a handle that denies
// writing and deleting to every other opener, and started while that handle
// is held.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/app_dirs.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/format.h"
#include "updater/internal/secure_file.h"

namespace updater {

namespace internal {
namespace {

// Administrators and the system, full control, inherited by what is made
// inside; nothing inherited from the parent.
constexpr const wchar_t* kFolderSDDL = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* kFolderSDDLNoOwner = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

std::string LastError() { return "error " + std::to_string(GetLastError()); }

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// This process's user, for the owner and access checks.
std::vector<std::uint8_t> TokenUserSid() {
  HANDLE token = nullptr;
  std::vector<std::uint8_t> out;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size);
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    const DWORD len = GetLengthSid(user->User.Sid);
    out.assign(static_cast<const std::uint8_t*>(user->User.Sid),
               static_cast<const std::uint8_t*>(user->User.Sid) + len);
  }
  ::CloseHandle(token);
  return out;
}

bool Trusted(PSID sid, const std::vector<std::uint8_t>& me) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  return !me.empty() && EqualSid(sid, const_cast<std::uint8_t*>(me.data()));
}

enum class FolderState { kMissing, kSafe, kUnsafe };

FolderState Inspect(const std::filesystem::path& dir) {
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FolderState::kMissing
                                                                  : FolderState::kUnsafe;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return FolderState::kUnsafe;
  }
  // The checks read the folder through one handle that does not follow a
  // reparse point, so what is checked is what is there.
  HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FolderState::kUnsafe;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  ::CloseHandle(h);
  std::unique_ptr<void, LocalFreer> sd_guard(sd);
  if (!plain || rc != ERROR_SUCCESS || dacl == nullptr) return FolderState::kUnsafe;
  const std::vector<std::uint8_t> me = TokenUserSid();
  if (!Trusted(owner, me)) return FolderState::kUnsafe;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return FolderState::kUnsafe;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return FolderState::kUnsafe;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER stands for whoever makes a file inside, and only those
    // trusted here can make one.
    if (!Trusted(sid, me) && !IsWellKnownSid(sid, WinCreatorOwnerSid)) return FolderState::kUnsafe;
  }
  return FolderState::kSafe;
}

base::Error Create(const std::filesystem::path& dir) {
  for (const wchar_t* sddl : {kFolderSDDL, kFolderSDDLNoOwner}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
      return base::Errorf("updater: security descriptor: %s", LastError());
    }
    std::unique_ptr<void, LocalFreer> guard(sd);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    if (CreateDirectoryW(dir.c_str(), &sa)) return {};
    const DWORD e = GetLastError();
    // Not every token may name the administrators as owner; the token's
    // default owner is then the one.
    if (e != ERROR_INVALID_OWNER) {
      return base::Errorf("updater: create %s: error %d", base::PathText(dir), static_cast<int>(e));
    }
  }
  return base::Errorf("updater: create %s: %s", base::PathText(dir), LastError());
}

base::Error MakeSafe(const std::filesystem::path& dir) {
  FolderState state = Inspect(dir);
  if (state == FolderState::kSafe) return {};
  if (state == FolderState::kUnsafe) {
    // Moving renames a junction itself, never what it points to.
    std::uint8_t tag[6] = {};
    (void)base::CryptoRandom(tag);
    std::filesystem::path aside = dir;
    aside += L".untrusted-" + std::filesystem::path(base::HexEncode(tag)).wstring();
    if (!MoveFileExW(dir.c_str(), aside.c_str(), 0)) {
      return base::Errorf("%w: %s cannot be moved aside: %s", ErrUnsafeFolder, base::PathText(dir),
                          LastError());
    }
  }
  TRY(Create(dir));
  if (Inspect(dir) != FolderState::kSafe) return base::Errorf("%w: %s", ErrUnsafeFolder, base::PathText(dir));
  return {};
}

HANDLE Native(const Installer::Handle& handle) { return reinterpret_cast<HANDLE>(handle.native); }

}  // namespace

std::filesystem::path DefaultDestDir() {
  const std::filesystem::path dir = base::AppCacheDir();
  return dir.empty() ? dir : dir / L"Updates";
}

base::Error PrepareFolder(const std::filesystem::path& dir, bool guard_parent) {
  std::error_code ec;
  if (guard_parent) {
    std::filesystem::create_directories(dir.parent_path().parent_path(), ec);
    TRY(MakeSafe(dir.parent_path()));
  } else {
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  return MakeSafe(dir);
}

base::Result<std::unique_ptr<Installer::Handle>> OpenLocked(const std::filesystem::path& path) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Errorf("updater: open %s: %s", base::PathText(path), LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.nNumberOfLinks != 1) {
    ::CloseHandle(h);
    return base::Errorf("%w: %s is not a plain file", ErrUnsafeFolder, base::PathText(path));
  }
  auto handle = std::make_unique<Installer::Handle>();
  handle->native = reinterpret_cast<std::intptr_t>(h);
  return handle;
}

base::Result<std::string> HashHandle(Installer::Handle& handle) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(Native(handle), zero, nullptr, FILE_BEGIN)) {
    return base::Errorf("updater: read installer: %s", LastError());
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("updater: SHA-256 is not available");
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(Native(handle), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return base::Errorf("updater: read installer: %s", LastError());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return base::HexEncode(base::ByteView(digest, len));
}

void CloseHandle(Installer::Handle& handle) {
  if (handle.native != -1) ::CloseHandle(Native(handle));
  handle.native = -1;
}

base::Error StartDetached(const std::filesystem::path& program, const std::string& argument) {
  std::wstring cmd = L"\"" + program.wstring() + L"\" " + std::filesystem::path(argument).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::Errorf("updater: start %s: %s", base::PathText(program), LastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace internal
}  // namespace updater
