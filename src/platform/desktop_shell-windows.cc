// The Windows shell's own programs: Explorer to open a folder or show a
// file selected, and PowerShell's folder dialog, all found on the program
// search path.
#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/process-windows.h"

namespace vellora {

namespace {

constexpr const char* kFolderScript =
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$dialog.Description = 'Choose where Vellora saves files'; "
    "$dialog.ShowNewFolderButton = $true; "
    "$owner = New-Object System.Windows.Forms.Form; "
    "$owner.TopMost = $true; "
    "if ($dialog.ShowDialog($owner) -eq 'OK') { "
    "[Console]::OutputEncoding = [Text.Encoding]::UTF8; "
    "Write-Output $dialog.SelectedPath }";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// Explorer is started as the user would start it, not hidden: it is there
// to show a window. It takes the path only with backslashes.
Error openPath(const std::string& path, bool select) {
  const std::string shown = win::toUtf8(win::plainPath(path));
  std::vector<std::string> argv = {"explorer"};
  if (select) argv.push_back("/select,");
  argv.push_back(shown);
  ChildStart how;
  how.hidden = false;
  Child child;
  return startChild(argv, how, &child);
}

Error chooseFolder(std::string* dir) {
  dir->clear();
  ChildStart how;
  how.output = ChildOutput::kOutput;
  Child child;
  if (Error err =
          startChild({"powershell", "-NoProfile", "-STA", "-Command", kFolderScript}, how, &child))
    return err;
  std::string out;
  {
    PipeReader reader(child.out.get());
    auto take = [&out](const char* data, size_t n) { out.append(data, n); };
    while (reader.pump(take)) WaitForSingleObject(reader.ready(), INFINITE);
  }
  WaitForSingleObject(child.process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code))
    return Error("powershell: " + win::describe(GetLastError()));
  if (code != 0) return Error("powershell: " + endText(code));
  // UTF-8, maybe behind its byte order mark, and a line end.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  size_t a = 0, b = out.size();
  while (a < b && isSpace(out[a])) a++;
  while (b > a && isSpace(out[b - 1])) b--;
  *dir = out.substr(a, b - a);
  return Error();
}

}  // namespace vellora
