// Running the headless browser on a report: the browser on the PATH, and one
// run that serialises the DOM or takes a screenshot, with the browser's log.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace browser {

// The browser on the PATH, or "".
inline std::string find() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = dir + "/" + name;
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  return {};
}

// Runs the browser on `file` with a fresh profile under `work`, no network
// services of its own, and `action` ("--dump-dom", "--screenshot=F
// --window-size=W,H", ...). Returns what it prints on standard output; its
// log (console messages included) goes to `log` when given.
inline std::string run(const std::string& browser, const std::filesystem::path& file,
                       const std::filesystem::path& work, const std::string& action,
                       const std::filesystem::path& log = {}) {
  static int runs = 0;
  std::filesystem::path profile = work / ("profile" + std::to_string(++runs));
  std::string cmd = "timeout 120 " + browser +
                    " --headless --no-sandbox --disable-gpu --disable-background-networking"
                    " --disable-component-update --disable-sync --no-first-run --hide-scrollbars"
                    " --user-data-dir=" +
                    profile.string() + " " + action + " file://" + file.string();
  cmd += log.empty() ? " 2>/dev/null" : " --enable-logging=stderr --v=0 2>" + log.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace browser
