#pragma once
// The combined script that runs at the start of every document in URL and
// folder mode.
#include <optional>
#include <string>

#include "records/options.hpp"

namespace pavix {

// A file's whole text, or the warning line that tells why it could not be used.
struct InitScriptFile {
  std::optional<std::string> text;
  std::string warning;  // empty when `text` is present
};

// Reads the caller's init-script file as UTF-8. A file that cannot be opened,
// read, or is not valid UTF-8 yields the warning
// "Warning: could not read init_script_path <path>: <reason>".
InitScriptFile read_init_script_file(const std::string& path);

// The combined script and, when the init-script file had to be left out, the
// warning for standard error.
struct PageScript {
  std::string script;
  std::optional<std::string> warning;
};

PageScript assemble_page_script(const MessageBoxOptions& options);

// assemble_page_script, writing any warning as one line to standard error.
std::string build_page_script(const MessageBoxOptions& options);

}  // namespace pavix
