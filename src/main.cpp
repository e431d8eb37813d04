// pictitle: gives one image file a descriptive name suggested by a vision
// model. The driver: the one pass of a run, every line the user sees and
// the exit status: 0 only when the image was renamed, 1 for every other
// outcome, so that a loop or `set -e` stops at the first failure.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "http/credentials.hpp"
#include "http/proxy.hpp"
#include "http/settings.hpp"
#include "http/url.hpp"
#include "output/key_mask.hpp"
#include "output/printer.hpp"
#include "output/terminal.hpp"
#include "rename/filename.hpp"
#include "rename/rename.hpp"
#include "suggest/suggest.hpp"

namespace {

using pictitle::LineBreaks;
using pictitle::Printer;

constexpr std::string_view kUsage = "Usage: pictitle <image_filename>";

constexpr std::string_view kHelp =
    "Usage: pictitle <image_filename>\n"
    "       pictitle --help | --version\n"
    "\n"
    "Gives one JPEG, PNG or GIF image a descriptive name suggested by a\n"
    "vision model, and renames it to that name in the working directory,\n"
    "never replacing an existing file. Only the first argument is used.\n"
    "\n"
    "The configuration (apikey, model, endpoint, temperature) is read from\n"
    "$HOME/.config/pictitle.yaml. The manual explains the messages and what\n"
    "to do about them: man pictitle\n"
    "(or, without man, the file " PICTITLE_MANUAL ")";

// Logs "YYYY/MM/DD HH:MM:SS message" in local time (TZ, else the system's
// zone) on standard error, then "pictitle: hint: HINT" when there is one and
// standard error is a terminal, and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message, std::string_view hint = {}) {
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!hint.empty() && ::isatty(STDERR_FILENO) == 1) {
    line += "pictitle: hint: ";
    line += hint;
    line += '\n';
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

// Where a run is, so that the one exception guard words its line as the
// step that failed would have.
enum class Step { kStart, kConfigPath, kConfig, kRename, kSuggest, kReport };

// The line for an exception that ended the run at `step`.
int failed(Printer& output, Step step, const char* reason) {
  switch (step) {
    case Step::kConfigPath:
      fatal(std::string("Error getting config file path: ") + reason);
    case Step::kConfig:
      fatal(std::string("Error loading config: ") + reason);
    case Step::kSuggest:
      output.printParts("Error getting suggested filename: ", reason);
      break;
    case Step::kRename:
      output.printParts("Error renaming file: ", reason);
      break;
    case Step::kStart:
    case Step::kReport:
      output.printParts("Error: ", reason);
      break;
  }
  return 1;
}

std::string versionText() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = "pictitle " PICTITLE_VERSION "\nlibcurl ";
  text += curl->version;
  if (curl->ssl_version != nullptr) {
    text += " (";
    text += curl->ssl_version;
    text += ")";
  }
  return text;
}

// The next step after a failed suggestion that a first run meets: an
// endpoint written without its scheme, or no server at a local endpoint.
// Empty for any other failure.
std::string suggestionHint(std::string_view endpoint,
                           const pictitle::Error& error) {
  using namespace pictitle;
  if (endpoint.empty() ||
      error.message().starts_with("error reading image file")) {
    return {};
  }
  if (endpoint.find("://") == std::string_view::npos) {
    const bool local = endpoint.starts_with("localhost") ||
                       endpoint.starts_with("127.") ||
                       endpoint.starts_with("[::1]");
    return "write the endpoint with its scheme, as in endpoint: " +
           std::string(local ? "http://" : "https://") + std::string(endpoint);
  }
  const std::string refused = ": connect: " + systemReason(ECONNREFUSED);
  if (!error.message().ends_with(refused)) return {};
  const auto url = http::parseUrl(endpoint);
  if (!url) return {};
  if (!http::ProxyChoice::isLoopbackHost(url->host)) return {};
  return "nothing listens at " + http::hostPort(url->host, url->port) +
         ": start the model server (for Ollama: ollama serve) with the "
         "configured model pulled";
}

std::string furtherArgumentsNote(int count) {
  return pictitle::decimal(count) +
         (count == 1 ? " further argument was" : " further arguments were") +
         " ignored; pictitle names one image per run (see \"Naming a "
         "folder\" in pictitle(1))";
}

int run(int argc, char* argv[], Printer& output, Step& step,
        std::optional<pictitle::StopSignalsHeld>& stopsHeld) {
  using namespace pictitle;

  // Before the configuration, so that they work without one.
  if (argc >= 2) {
    const std::string_view first = argv[1];
    // Several lines of our own: their line breaks stay.
    if (first == "--help" || first == "-h") {
      output.print(std::string(kHelp), LineBreaks::kKeep);
      return 0;
    }
    if (first == "--version") {
      output.print(versionText(), LineBreaks::kKeep);
      return 0;
    }
  }

  // What the transport takes from the environment, and HOME for the
  // configuration file, read once, here.
  http::Settings settings = http::settingsFromEnvironment();
  settings.uploadProgress = output.uploadObserver();
  output.addSecrets(http::credentialSecrets(settings.httpProxy.value));
  output.addSecrets(http::credentialSecrets(settings.httpsProxy.value));
  const char* home = std::getenv("HOME");

  step = Step::kConfigPath;
  const auto configFilePath = getConfigFilePath(home != nullptr ? home : "");
  if (!configFilePath) {
    fatal("Error getting config file path: " +
          configFilePath.error().message());
  }
  step = Step::kConfig;
  const auto config = loadConfig(*configFilePath);
  if (!config) {
    const bool missing = config.error().message() ==
                         osError("open", *configFilePath, ENOENT).message();
    fatal("Error loading config: " + config.error().message(),
          missing ? "create that file: pictitle(1) gives its keys under "
                    "CONFIGURATION, and the source's "
                    "examples/pictitle-local.yaml is one to copy for a model "
                    "on this machine"
                  : "");
  }
  output.addSecret(config->APIKey);
  output.addSecrets(http::credentialSecrets(config->Endpoint));

  step = Step::kReport;
  if (argc < 2) {
    output.print(std::string(kUsage));
    return 1;
  }
  if (argc > 2) output.note(furtherArgumentsNote(argc - 2));

  // Only the text of the argument decides; the file is not looked at.
  const std::string imageFilename = argv[1];
  if (!hasImageExtension(imageFilename)) {
    output.print(
        "Error: Invalid image file extension. Only .jpg, .jpeg, .png, and "
        ".gif are supported.");
    return 1;
  }

  // A symbolic link that the move would break is refused before the image
  // is sent: its line is the rename's, since the rename is what cannot be.
  step = Step::kRename;
  RealDiskInterface disk;
  if (const auto movable = checkLinkKeepsItsTarget(imageFilename, disk);
      !movable) {
    step = Step::kReport;
    output.print("Error renaming file: " + movable.error().message());
    return 1;
  }

  step = Step::kSuggest;
  auto newFilename = getSuggestedFilename(imageFilename, *config, settings);
  if (!newFilename) {
    step = Step::kReport;
    const Error& error = newFilename.error();
    // A server's error body keeps its line breaks.
    output.print("Error getting suggested filename: " + error.message(),
                 LineBreaks::kKeep);
    if (!error.detail().empty()) output.shownNote(error.detail());
    if (const std::string hint = suggestionHint(config->Endpoint, error);
        !hint.empty()) {
      output.hint(hint);
    }
    return 1;
  }

  step = Step::kRename;
  // A stop from here on waits until the outcome is written: a rename that
  // happened is always reported, and no reservation of a name is left.
  stopsHeld.emplace();
  const auto finalFilename = renameFile(
      imageFilename, std::move(newFilename->name), newFilename->image, disk);
  step = Step::kReport;
  if (!finalFilename) {
    output.print("Error renaming file: " + finalFilename.error().message());
    return 1;
  }
  output.print("Successfully renamed '" + imageFilename + "' to '" +
               *finalFilename + "'");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before the configuration, and with it the API key, is read.
  pictitle::keepMemoryOutOfCoreFiles();
  pictitle::returnLargeFreesToTheSystem();
  pictitle::installStopHandlers();
  Printer output(pictitle::standardStream(stdout),
                 pictitle::standardStream(stderr),
                 std::chrono::steady_clock::now,
                 [] { return pictitle::terminalColumns(STDERR_FILENO); });
  Step step = Step::kStart;
  int status = 1;
  // Held from the rename on, and let go once the outcome is out.
  std::optional<pictitle::StopSignalsHeld> stopsHeld;
  // The one guard: no path of a run ends in an uncaught exception.
  try {
    status = run(argc, argv, output, step, stopsHeld);
  } catch (const std::bad_alloc&) {
    status = failed(output, step, "out of memory");
  } catch (const std::exception& e) {
    status = failed(output, step, e.what());
  }
  status = output.finish(status);
  stopsHeld.reset();
  return status;
}
