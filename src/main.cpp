// pictitle: gives one image file a descriptive name suggested by a vision
// model. The driver: the one pass of a run, every line the user sees and
// the exit status: 0 only when the image was renamed, 1 for every other
// outcome, so that a loop or `set -e` stops at the first failure.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "http/settings.hpp"
#include "rename/filename.hpp"
#include "rename/rename.hpp"
#include "suggest/suggest.hpp"

namespace {

// Writes `line` and one line break to standard output, bytes unchanged
// except that each occurrence of `secret` (the API key) shows as "***": a
// server may echo the request's head in its error body.
void printLine(std::string_view line, std::string_view secret = {}) {
  const std::string shown = pictitle::maskSecret(line, secret);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
}

// Logs "YYYY/MM/DD HH:MM:SS message" in local time (TZ, else the system's
// zone) on standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message) {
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
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

int run(int argc, char* argv[]) {
  using namespace pictitle;

  // What the process inherits from the environment, read once, here.
  const http::Settings settings = http::settingsFromEnvironment();
  const char* home = std::getenv("HOME");

  // 1. Locate the configuration file.
  const auto configFilePath = catchingExceptions(
      [&] { return getConfigFilePath(home != nullptr ? home : ""); });
  if (!configFilePath) {
    fatal("Error getting config file path: " +
          configFilePath.error().message());
  }

  // 2. Decode it; this happens before the argument is looked at.
  const auto config =
      catchingExceptions([&] { return loadConfig(*configFilePath); });
  if (!config) fatal("Error loading config: " + config.error().message());
  const std::string_view secret = config->APIKey;

  // 3. One argument is needed; later ones are ignored.
  if (argc < 2) {
    printLine("Usage: pictitle <image_filename>", secret);
    return 1;
  }

  // 4. Only the text of the argument decides; the file is not looked at.
  const std::string imageFilename = argv[1];
  if (!hasImageExtension(imageFilename)) {
    printLine(
        "Error: Invalid image file extension. Only .jpg, .jpeg, .png, and "
        ".gif are supported.",
        secret);
    return 1;
  }

  // A symbolic link that the move would break is refused before the image
  // is sent: its line is the rename's, since the rename is what cannot be.
  RealDiskInterface disk;
  if (const auto movable = catchingExceptions(
          [&] { return checkLinkKeepsItsTarget(imageFilename, disk); });
      !movable) {
    printLine("Error renaming file: " + movable.error().message(), secret);
    return 1;
  }

  // 5. Ask the model for a name.
  const auto newFilename = catchingExceptions(
      [&] { return getSuggestedFilename(imageFilename, *config, settings); });
  if (!newFilename) {
    printLine(
        "Error getting suggested filename: " + newFilename.error().message(),
        secret);
    return 1;
  }

  // 6. Rename the image into the working directory.
  const auto finalFilename = catchingExceptions(
      [&] { return renameFile(imageFilename, *newFilename, disk); });
  if (!finalFilename) {
    printLine("Error renaming file: " + finalFilename.error().message(),
              secret);
    return 1;
  }

  // 7. Report the outcome.
  printLine("Successfully renamed '" + imageFilename + "' to '" +
                *finalFilename + "'",
            secret);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before the configuration, and with it the API key, is read.
  pictitle::keepMemoryOutOfCoreFiles();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: out of memory\n", stdout);
  } catch (const std::exception& e) {
    std::fputs("Error: ", stdout);
    std::fputs(e.what(), stdout);
    std::fputc('\n', stdout);
  }
  return 1;
}
