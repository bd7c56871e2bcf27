#include "platform/autostart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/make_dirs.h"
#include "platform/xdg.h"

namespace tarvel::platform {
namespace {

std::string_view Env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

base::Status Errno(std::string_view op, const std::string& path) {
  return base::Fail(fmt::format("autostart: {} {}: {}", op, path, std::strerror(errno)));
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool IsUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The argument as the Exec rules want it: quoted when it holds a reserved
// character (or is empty), with ", `, $ and \ escaped inside the quotes.
std::string QuoteExecArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A string value as a desktop file stores it; read back, the file's escapes
// are undone before the Exec rules apply.
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Whether the entry's [Desktop Entry] group switches it off.
bool SwitchedOff(std::istream& in) {
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      return s;
    };
    const std::string_view key = trim(std::string_view(line).substr(0, eq));
    const std::string_view value = trim(std::string_view(line).substr(eq + 1));
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

base::Status WriteEntry(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  TARVEL_RETURN_IF_ERROR(MakeDirs(dir, 0700), "autostart");
  // A temporary file of its own beside the entry, renamed over it, so the
  // session never reads half an entry. Its name does not end in .desktop,
  // so a session starting meanwhile ignores it.
  std::string tmp = dir + "/." + kAutostartFileName + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errno("create", tmp);
  auto fail = [&](std::string_view op) {
    base::Status err = Errno(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkstemp creates 0600; a desktop entry is readable by all, like the
  // ones that packages install.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    base::Status err = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Status err = Errno("rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace

base::Result<std::string> AutostartPath() {
  return AutostartPathFrom(Env("XDG_CONFIG_HOME"), Env("HOME"));
}

base::Result<std::string> AutostartPathFrom(std::string_view xdg_config_home,
                                            std::string_view home) {
  TARVEL_ASSIGN_OR_RETURN(std::string base,
                          XdgBaseDir(xdg_config_home, home, ".config", "XDG_CONFIG_HOME"),
                          "autostart");
  return fmt::format("{}/autostart/{}", base, kAutostartFileName);
}

base::Result<std::string> DesktopExecValue(std::string_view program) {
  if (!IsUTF8(program)) {
    return base::Fail(fmt::format("autostart: program path is not UTF-8: {:?}", program));
  }
  for (char c : program) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
      return base::Fail(
          fmt::format("autostart: program path holds a control character: {:?}", program));
    }
  }
  std::string quoted = QuoteExecArgument(program);
  // "%" starts a field code everywhere in Exec, quoted or not.
  std::string exec;
  for (char c : quoted) {
    exec += c;
    if (c == '%') exec += '%';
  }
  return EscapeValue(exec);
}

base::Result<std::string> AutostartEntry(std::string_view program) {
  TARVEL_ASSIGN_OR_RETURN(std::string exec, DesktopExecValue(program));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarvel Sync Agent\n"
      "Comment=Keep chosen folders uploaded to a Tarvel document server\n"
      "Exec={}\n"
      "Icon=tarvel-sync-agent\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

base::Status SetAutostart(bool enabled, std::string_view program) {
  TARVEL_ASSIGN_OR_RETURN(std::string path, AutostartPath());
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path);
    return {};
  }
  if (!IsAbsolute(program)) {
    return base::Fail(fmt::format("autostart: program path is not absolute: {}", program));
  }
  TARVEL_ASSIGN_OR_RETURN(std::string entry, AutostartEntry(program));
  return WriteEntry(path, entry);
}

bool IsAutostartEnabled() {
  base::Result<std::string> path = AutostartPath();
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  return !SwitchedOff(in);
}

}  // namespace tarvel::platform
