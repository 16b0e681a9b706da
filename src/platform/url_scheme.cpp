/*
 * Registers the running executable as the current user's handler for a URL scheme.
 * register_url_scheme resolves the executable through /proc/self/exe, builds the desktop entry
 * text with scheme_desktop_entry (whose Exec line goes through quote_exec_argument), writes it
 * under the user data folder only when its text differs, then asks GIO to make it the scheme's
 * default unless it already is. Each step returns an error naming what failed, and later steps run
 * only after earlier ones succeed.
 */
#include "platform/url_scheme.h"

#include "platform/atomic_file.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace orvel::platform {
namespace {

std::filesystem::path user_data_home() {
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise $HOME/.local/share, or
  // "/.local/share" when HOME is unset.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local/share";
}

// The file's whole text; none when it cannot be read.
std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  // A read error mid-file returns none, so the caller rewrites the entry instead of trusting a
  // partial text.
  if (in.bad()) return std::nullopt;
  return text;
}

bool is_default_for(const std::string& content_type, const std::string& desktop_id) {
  // The returned object is a new reference and is released below after comparing desktop ids.
  GAppInfo* current = g_app_info_get_default_for_type(content_type.c_str(), FALSE);
  if (!current) return false;
  const char* id = g_app_info_get_id(current);
  const bool same = id && desktop_id == id;
  g_object_unref(current);
  return same;
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += '\\';
        quoted += c;
        break;
      case '\\':
        // Escaped once for the quoting rule, and each of those backslashes again for the string.
        quoted += "\\\\\\\\";
        break;
      case '%':
        // A lone % would start a field code such as %u.
        quoted += "%%";
        break;
      case '\n':
        quoted += "\\n";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string scheme_desktop_entry(const std::filesystem::path& executable, std::string_view scheme,
                                 std::string_view identifier, std::string_view product_name) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=URL:{} protocol\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      product_name, identifier, quote_exec_argument(executable.string()), scheme);
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("Failed to read the executable's path: {}", error.message()));
  return path;
}

std::expected<void, std::string> register_url_scheme(std::string_view scheme, std::string_view identifier,
                                                     std::string_view product_name) {
  auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error());

  const auto folder = user_data_home() / "applications";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(
        fmt::format("Failed to create folder '{}': {}", folder.string(), error.message()));
  }
  const std::string desktop_id = fmt::format("{}.desktop", identifier);
  const auto entry_path = folder / desktop_id;
  // Every launch registers again; what already stands is not written again, so that a launch on
  // a full disk opens as long as nothing changed.
  const std::string entry = scheme_desktop_entry(*executable, scheme, identifier, product_name);
  // An unreadable or missing file compares unequal to the text, so it is written.
  if (file_text(entry_path) != entry) {
    if (auto written = write_file_atomically(entry_path, entry); !written) return std::unexpected(written.error());
  }

  const std::string content_type = fmt::format("x-scheme-handler/{}", scheme);
  // Already the default: the entry is not loaded and GIO's associations are left untouched.
  if (is_default_for(content_type, desktop_id)) return {};
  // Returns null when the file is not a loadable desktop entry.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_path.c_str());
  if (!info) {
    return std::unexpected(fmt::format("Failed to load desktop entry '{}'", entry_path.string()));
  }
  GError* gerror = nullptr;
  const bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), content_type.c_str(), &gerror);
  g_object_unref(info);
  if (!ok) {
    // gerror is freed only after its message has been copied.
    std::string message = gerror ? gerror->message : "unknown error";
    if (gerror) g_error_free(gerror);
    return std::unexpected(fmt::format("Failed to set the default handler of {}: {}", content_type, message));
  }
  return {};
}

}  // namespace orvel::platform
