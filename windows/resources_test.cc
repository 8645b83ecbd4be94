// The resources of the built vellora.exe (windows/vellora.rc.in), read back
// by Windows itself from the file beside this test program: the icon group,
// the version block, and the manifest both as the loader takes it (an
// activation context) and as written.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vellora {
namespace {

// vellora.exe in this test program's folder.
std::wstring programPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"vellora.exe";
}

struct ModuleDeleter {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter>;

// The program's file mapped for its resources only: none of its code runs.
Module openProgram() {
  return Module(LoadLibraryExW(programPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

// The resource types by number: the headers name them in the character set
// of the build's UNICODE setting.
const LPCWSTR kIcon = MAKEINTRESOURCEW(3);
const LPCWSTR kGroupIcon = MAKEINTRESOURCEW(14);
const LPCWSTR kManifest = MAKEINTRESOURCEW(24);
// The manifest a program's loader reads at its start.
constexpr WORD kProgramManifest = 1;

// The bytes of resource `id` of `type`, empty when there is none.
std::string resource(HMODULE m, LPCWSTR type, WORD id) {
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), type);
  if (!r) return {};
  HGLOBAL g = LoadResource(m, r);
  const void* p = g ? LockResource(g) : nullptr;
  return p ? std::string(static_cast<const char*>(p), SizeofResource(m, r)) : std::string();
}

std::string narrow(const wchar_t* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}

// An icon group resource: a 6-byte header, then an entry of 14 bytes per
// image, its width a byte (0 for 256) and the RT_ICON number last.
#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(ProgramResourcesTest, IconGroupOneHoldsTheLogoAtFiveSizes) {
  Module program = openProgram();
  ASSERT_TRUE(program) << "cannot open vellora.exe beside the test program";
  const std::string group = resource(program.get(), kGroupIcon, 1);
  ASSERT_GE(group.size(), 6u) << "no icon group 1";
  WORD count = 0;
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));

  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    GroupIconEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
    const int size = e.width ? e.width : 256;
    sizes.insert(size);
    std::string image = resource(program.get(), kIcon, e.id);
    ASSERT_EQ(image.size(), e.bytes) << "icon " << e.id << " of " << size << " px";
    // Windows draws the image at the size the group gives it.
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(image.data()),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, 0, 0,
                                          LR_DEFAULTCOLOR);
    ASSERT_TRUE(icon) << size << " px";
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 256}));
}

TEST(ProgramResourcesTest, VersionBlockNamesVelloraOneZeroOne) {
  const std::wstring path = programPath();
  DWORD ignored = 0;
  std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  ASSERT_FALSE(block.empty()) << "no version block";
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 1.0.1.0 as two 32-bit halves.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The strings are looked up by the language the block lists: US English
  // in Unicode.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  const std::map<std::wstring, std::string> strings = {
      {L"FileVersion", "1.0.1.0"},
      {L"ProductVersion", "1.0.1.0"},
      {L"FileDescription", "Vellora - PDF Converter"},
      {L"ProductName", "Vellora"},
      {L"CompanyName", "Vellora"},
      {L"OriginalFilename", "Vellora.exe"},
  };
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        << narrow(name.c_str());
    EXPECT_EQ(narrow(value), expected) << narrow(name.c_str());
  }
}

// One element of an XML text: the names of the elements around it and it
// ("assembly/dependency/..."), its attributes, and the text right inside it.
struct Element {
  std::string path;
  std::map<std::string, std::string> attributes;
  std::string text;
};

// The elements of `xml` in order; enough XML for a manifest (no entities).
std::vector<Element> elements(const std::string& xml) {
  static const std::regex tag(R"(<(/?)([A-Za-z][\w.:-]*)((?:\s+[\w.:-]+\s*=\s*"[^"]*")*)\s*(/?)>)");
  static const std::regex attribute(R"re(([\w.:-]+)\s*=\s*"([^"]*)")re");
  std::vector<Element> out;
  std::vector<std::string> open;
  for (auto t = std::sregex_iterator(xml.begin(), xml.end(), tag); t != std::sregex_iterator();
       ++t) {
    const std::smatch& m = *t;
    if (m[1].length()) {
      if (open.empty() || open.back() != m[2]) return {};  // not well nested
      open.pop_back();
      continue;
    }
    Element e;
    for (const auto& name : open) e.path += name + "/";
    e.path += m[2];
    const std::string attributes = m[3];
    for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
         a != std::sregex_iterator(); ++a)
      e.attributes[(*a)[1]] = (*a)[2];
    const auto after = static_cast<size_t>(m.position(0) + m.length(0));
    e.text = xml.substr(after, xml.find('<', after) - after);
    if (!m[4].length()) open.push_back(m[2]);
    out.push_back(std::move(e));
  }
  return open.empty() ? out : std::vector<Element>{};
}

TEST(ProgramResourcesTest, ManifestDeclaresSystemsDpiLevelAndCommonControls) {
  Module program = openProgram();
  ASSERT_TRUE(program) << "cannot open vellora.exe beside the test program";
  const std::vector<Element> manifest =
      elements(resource(program.get(), kManifest, kProgramManifest));
  ASSERT_FALSE(manifest.empty()) << "no manifest 1, or one that is not well formed";

  auto find = [&](const std::string& path) {
    std::vector<const Element*> found;
    for (const auto& e : manifest)
      if (e.path == path) found.push_back(&e);
    return found;
  };
  std::set<std::string> systems;
  for (const Element* e : find("assembly/compatibility/application/supportedOS"))
    systems.insert(e->attributes.at("Id"));
  EXPECT_EQ(systems, (std::set<std::string>{
                         "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
                         "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
                         "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
                     }));

  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> attributes = {
      {"assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel",
       {{"level", "asInvoker"}, {"uiAccess", "false"}}},
      {"assembly/dependency/dependentAssembly/assemblyIdentity",
       {{"type", "win32"},
        {"name", "Microsoft.Windows.Common-Controls"},
        {"version", "6.0.0.0"},
        {"processorArchitecture", "*"},
        {"publicKeyToken", "6595b64144ccf1df"},
        {"language", "*"}}},
  };
  for (const auto& [path, expected] : attributes) {
    auto found = find(path);
    ASSERT_EQ(found.size(), 1u) << path;
    EXPECT_EQ(found[0]->attributes, expected) << path;
  }
  const std::map<std::string, std::string> settings = {
      {"assembly/application/windowsSettings/dpiAware", "true"},
      {"assembly/application/windowsSettings/dpiAwareness", "permonitorv2,system"},
  };
  for (const auto& [path, expected] : settings) {
    auto found = find(path);
    ASSERT_EQ(found.size(), 1u) << path;
    EXPECT_EQ(found[0]->text, expected) << path;
  }
}

// The manifest as the loader reads it when the program starts: it must be
// accepted whole, and each setting must be where the system looks for it
// (an element in the wrong namespace is silently ignored).
TEST(ProgramResourcesTest, LoaderTakesTheManifestsSettings) {
  const std::wstring path = programPath();
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(kProgramManifest);
  HANDLE context = CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the loader refuses the manifest: " << GetLastError();
  std::unique_ptr<void, decltype(&ReleaseActCtx)> release(context, &ReleaseActCtx);

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
  ASSERT_TRUE(QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &level,
                           sizeof level, nullptr));
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(level.UiAccess, 0u);

  alignas(8) char buffer[1024];
  ASSERT_TRUE(QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, buffer,
                           sizeof buffer, nullptr));
  const auto* compatibility =
      reinterpret_cast<const ACTIVATION_CONTEXT_COMPATIBILITY_INFORMATION*>(buffer);
  // Only the count: newer systems lay the elements out with a field more
  // than the headers know.
  EXPECT_EQ(compatibility->ElementCount, 4u);

  const struct {
    const wchar_t* space;
    const wchar_t* name;
    const char* value;
  } settings[] = {
      {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", "true"},
      {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness",
       "permonitorv2,system"},
  };
  for (const auto& s : settings) {
    wchar_t value[64] = {};
    SIZE_T written = 0;
    EXPECT_TRUE(QueryActCtxSettingsW(0, context, s.space, s.name, value, 64, &written))
        << narrow(s.name);
    EXPECT_EQ(narrow(value), s.value) << narrow(s.name);
  }
}

}  // namespace
}  // namespace vellora
