// What Windows itself reads from brenvo-proxy.exe: the version resource that
// Explorer and the installers show, and the manifest it runs the program by.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/root.h"

namespace {

// The build passes the program's path as the build machine spells it; under
// Wine a Linux path is on drive Z:.
std::wstring programPath() {
  const std::string path = BRENVO_PROGRAM;
  // A path such as "/build/a.exe" becomes "Z:/build/a.exe"; one that starts with a drive letter
  // passes through unchanged. front() needs a non-empty path.
  const std::string windows = path.front() == '/' ? "Z:" + path : path;
  // Widens char by char without decoding, so the path has to be plain ASCII.
  return std::wstring(windows.begin(), windows.end());
}

// Looks `name` up in a single string table of the version block. A missing or empty string comes
// back as L"", so a caller's comparison fails with a readable message. VerQueryValueW hands out a
// pointer into `info`, hence the copy.
std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"";
  return std::wstring(static_cast<const wchar_t*>(value));
}

// Keeps only the low byte of each character, which is enough for the ASCII strings compared here.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(VersionResource, ShowsTheVersionTheProgramPrints) {
  const std::wstring path = programPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  const std::string printed(brenvo::commands::kVersion);  // "v" and the version
  EXPECT_EQ("v" + narrow(versionString(info, L"ProductVersion")), printed);
  EXPECT_EQ("v" + narrow(versionString(info, L"FileVersion")), printed);
  EXPECT_EQ(narrow(versionString(info, L"ProductName")), "brenvo-proxy");
  EXPECT_EQ(narrow(versionString(info, L"OriginalFilename")), "brenvo-proxy.exe");
  EXPECT_EQ(narrow(versionString(info, L"InternalName")), "brenvo-proxy");
  // The wording is free to change; L"" would mean that the string is absent or empty.
  EXPECT_NE(versionString(info, L"FileDescription"), L"");
  EXPECT_EQ(narrow(versionString(info, L"LegalCopyright")), "Copyright 2026 the brenvo-proxy developers");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block is the binary version record, stored apart from the strings above. `fixed`
  // points into `info` and is not freed.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each DWORD packs two 16-bit parts: MS 0x00010002 and LS 0x00030000 give "v1.2.3". The fourth
  // part is left out, so the printed version must be exactly three numbers, without a suffix.
  const std::string numeric = "v" + std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(numeric, printed);
}

TEST(Manifest, AsksForTheInvokersRightsUtf8LongPathsAndNamesWindows10And11) {
  const std::wstring path = programPath();
  // Maps the program as data only: none of its code runs.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST, id 1
  ASSERT_NE(found, nullptr) << "no manifest resource";
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
  // A resource has no terminating null, so the length is passed explicitly. The copy must precede
  // FreeLibrary, which unmaps `bytes`.
  const std::string manifest(bytes, SizeofResource(module, found));
  FreeLibrary(module);

  // These are matched as literal text, so a change of quoting or spacing in the manifest fails the
  // test too.
  for (const char* setting : {"level=\"asInvoker\"", "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                              ">UTF-8</activeCodePage>", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(setting), std::string::npos) << setting << " missing from:\n" << manifest;
  }
}

}  // namespace
