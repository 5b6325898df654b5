#include "page/page_scripts.hpp"

#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"
#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"
#include "page/assets.hpp"

namespace pavix {
namespace {

// A caller's script beyond this is a mistake (a device, a log file), and
// reading it whole would only cost memory.
constexpr std::size_t kMaxInitScriptBytes = 16 << 20;

}  // namespace

InitScriptFile read_init_script_file(const std::string& path) {
  auto content = read_regular_file(path, kMaxInitScriptBytes);
  if (content && !is_valid_utf8(*content)) content = fail("file does not contain valid UTF-8");
  if (!content) {
    return {std::nullopt, "Warning: could not read init_script_path " + diagnostic_text(path) +
                              ": " + diagnostic_text(content.error())};
  }
  return {std::move(content).value(), {}};
}

PageScript assemble_page_script(const MessageBoxOptions& options) {
  PageScript result;
  std::string& script = result.script;
  script = "window.pavixConfig = { escapeCloses: ";
  script += options.escapeCloses ? "true" : "false";
  script += ", reset: ";
  script += options.reset ? "true" : "false";
  script += " };\n";
  script += asset("window_keys.js");
  script += options.service ? "(true, true);\n" : "(true, false);\n";
  script += asset("page_api.js");
  // Every later piece starts on a line of its own, so that a caller's script
  // ending in a line comment cannot swallow the next piece.
  if (options.initScript) script += "\n" + *options.initScript;
  if (options.initScriptPath) {
    InitScriptFile file = read_init_script_file(*options.initScriptPath);
    if (file.text) {
      script += "\n" + *file.text;
    } else {
      result.warning = std::move(file.warning);
    }
  }
  script += "\n";
  script += asset("title_watcher.js");
  if (options.contentDir) {
    script += "\n";
    script += asset("folder_media.js");
  }
  if (options.dev) {
    script += "\n";
    script += asset("devtools_opener.js");
  }
  return result;
}

std::string build_page_script(const MessageBoxOptions& options) {
  PageScript page_script = assemble_page_script(options);
  if (page_script.warning) write_error_line(*page_script.warning);
  return std::move(page_script.script);
}

}  // namespace pavix
