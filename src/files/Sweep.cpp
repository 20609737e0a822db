/*
 * Lists a folder, derives a base name from each entry and lets a predicate choose the removals;
 * the one-file form passes an equality test.
 */
#include "files/Sweep.h"

#include "files/OwnNames.h"

namespace vandrel::files {

void RemoveLeftovers(files::FileSystem& files, const std::wstring& folder,
                     const std::function<bool(std::wstring_view kept_name)>& written_there) {
  for (const std::wstring& name : files.ListFiles(folder)) {
    const auto base = LeftoverBase(name);
    if (base && written_there(*base)) files.RemoveLeftover(folder, name);
  }
}

void RemoveLeftoversOf(files::FileSystem& files, const std::wstring& path, wchar_t separator) {
  const std::size_t last = path.rfind(separator);
  // A separator at index 0 is kept: /a gives folder /, not an empty one.
  const std::wstring folder =
      last == std::wstring::npos ? std::wstring() : path.substr(0, last == 0 ? 1 : last);
  // Without a separator, npos + 1 wraps to 0, so the whole path is taken.
  const std::wstring_view kept = KeptName(std::wstring_view(path).substr(last + 1));
  RemoveLeftovers(files, folder, [&](std::wstring_view base) { return base == kept; });
}

}  // namespace vandrel::files
