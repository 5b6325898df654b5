/*
 * Builds the two answers pavix gives on its own command line: a help text that names where the
 * documents are, and a version line. command_line_answer picks between them by comparing the
 * single argument against both spellings of each option. The documents folder is looked up next to
 * the running executable first, with a fixed system path as the fallback.
 */
#include "launch/command_line.hpp"

#include <filesystem>
#include <system_error>

#include "base/posix_io.hpp"
#include "records/options.hpp"
#include "records/version_lookup.hpp"

namespace pavix {

namespace {

// Where an installed pavix keeps its documents (P/bin/pavix has them in
// P/share/doc/pavix); a build in the source tree has them in the tree.
std::string documents_folder() {
  if (auto exe = executable_dir()) {
    // canonical resolves the ".." and fails when the folder does not exist, so an executable whose
    // P/share/doc/pavix is missing gets the fixed path below.
    std::error_code ec;
    const auto docs = std::filesystem::canonical(*exe / "../share/doc/pavix", ec);
    if (!ec) return docs.string();
  }
  return "/usr/share/doc/pavix";
}

}  // namespace

std::string usage_text() {
  return R"(Usage: command | pavix
       pavix < options.json

pavix reads one JSON options record on the first line of standard input,
shows one window with a web page (a message with buttons, an address, or a
web app from a folder), and prints the answer as one JSON line on standard
output. Its options come on standard input, not on the command line.

Example:
  echo '{"message":"Deploy now?","buttons":["No","Yes"]}' | pavix
  {"button":"Yes"}

Every member of the options record, the result record and the page API:
man pavix, and README.md, the guides, the JSON Schemas (schema/) and example
callers (examples/) in )" +
         documents_folder() + R"(.

  -h, --help     print this text
  -V, --version  print the version
)";
}

std::string version_text() { return "pavix " + pavix_version() + "\n"; }

std::optional<std::string> command_line_answer(const std::vector<std::string>& args) {
  // args holds only the arguments after the program name. So `pavix --help extra` gets nothing,
  // and the run reads its options as usual.
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--help" || args[0] == "-h") return usage_text();
  if (args[0] == "--version" || args[0] == "-V") return version_text();
  return std::nullopt;
}

}  // namespace pavix
