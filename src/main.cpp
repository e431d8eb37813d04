// pictitle: gives one image file a descriptive name suggested by a vision
// model. The driver: the one pass of a run, every line the user sees and
// the exit status: 0 only when the image was renamed, 1 for every other
// outcome, so that a loop or `set -e` stops at the first failure.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "base/progress.hpp"
#include "base/stop.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "http/settings.hpp"
#include "rename/filename.hpp"
#include "rename/rename.hpp"
#include "suggest/suggest.hpp"

namespace {

using pictitle::LineBreaks;
using Clock = std::chrono::steady_clock;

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
    "to do about them: man pictitle";

// How long an upload runs unseen, and how often its line is redrawn.
constexpr auto kProgressDelay = std::chrono::seconds(1);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// What the user sees: the outcome on standard output (control characters
// shown escaped when it is a terminal, the API key masked), notes and the
// upload's progress on standard error, and whether a write failed.
class Output {
 public:
  Output()
      : outTerminal_(::isatty(STDOUT_FILENO) == 1),
        errTerminal_(::isatty(STDERR_FILENO) == 1) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&&) = delete;
  Output& operator=(Output&&) = delete;
  ~Output() = default;

  // A copy, so that the key is still masked in a line printed after the
  // configuration is gone.
  void setSecret(std::string_view secret) { secret_ = secret; }

  // Writes `line` and one line break to standard output. The line is
  // masked in its own buffer, so a long one is held once; the terminal form
  // is written piece by piece.
  void print(std::string line, LineBreaks lineBreaks = LineBreaks::kEscape) {
    endProgress();
    const std::string shown = pictitle::maskSecret(std::move(line), secret_);
    writeOut(shown, lineBreaks);
    put(stdout, "\n");
  }

  // The same for a line of fixed parts, without allocating: for the line of
  // a failure that may be the lack of memory itself.
  void printParts(std::string_view prefix, std::string_view reason) {
    endProgress();
    writeOut(prefix, LineBreaks::kEscape);
    writeOut(reason, LineBreaks::kEscape);
    put(stdout, "\n");
  }

  // "pictitle: TEXT" on standard error.
  void note(std::string_view text) {
    endProgress();
    std::fputs("pictitle: ", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
  }

  // The transport's upload observer: a line on standard error, redrawn in
  // place, once the upload has run for kProgressDelay; none at all when
  // standard error is not a terminal.
  [[nodiscard]] std::function<void(std::uint64_t, std::uint64_t)>
  uploadObserver() {
    if (!errTerminal_) return {};
    return [this](std::uint64_t sent, std::uint64_t total) noexcept {
      try {
        showProgress(sent, total);
      } catch (...) {
        // A line that cannot be drawn is left out; the upload goes on.
      }
    };
  }

  // Erases the progress line, if one is shown.
  void endProgress() {
    if (!progressShown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    progressShown_ = false;
  }

  // `status`, or 1 when a line could not be written to standard output:
  // each write and the final flush and close are checked, and the reason is
  // said on standard error.
  [[nodiscard]] int finish(int status) {
    endProgress();
    if (std::fclose(stdout) != 0 && writeError_ == 0) {
      writeError_ = errno != 0 ? errno : EIO;
    }
    if (writeError_ == 0) return status;
    note("write error: " + pictitle::systemReason(writeError_));
    return 1;
  }

 private:
  void put(std::FILE* stream, std::string_view bytes) {
    if (bytes.empty()) return;
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() &&
        writeError_ == 0) {
      writeError_ = errno != 0 ? errno : EIO;
    }
  }

  void writeOut(std::string_view text, LineBreaks lineBreaks) {
    if (!outTerminal_) {
      put(stdout, text);
      return;
    }
    pictitle::writeForTerminal(
        text, lineBreaks,
        [this](std::string_view piece) { put(stdout, piece); });
  }

  void showProgress(std::uint64_t sent, std::uint64_t total) {
    const Clock::time_point now = Clock::now();
    if (!uploadStart_) uploadStart_ = now;
    // A redirect sends the body anew.
    if (sent < lastSent_) finalShown_ = false;
    lastSent_ = sent;
    const bool complete = sent >= total;
    if (now - *uploadStart_ < kProgressDelay || finalShown_) return;
    // An upload that ended before the delay is never shown.
    if (complete && !progressShown_) return;
    if (progressShown_ && !complete && now - lastDraw_ < kProgressInterval) {
      return;
    }
    std::string line = pictitle::formatUploadProgress(
        sent, total,
        std::chrono::duration_cast<std::chrono::milliseconds>(now -
                                                              *uploadStart_));
    // Kept to one row, so that the carriage return goes back to its start.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        line.size() >= size.ws_col) {
      line.resize(size.ws_col - 1u);
    }
    std::fputs("\r", stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputs("\x1b[K", stderr);
    std::fflush(stderr);
    progressShown_ = true;
    finalShown_ = complete;
    lastDraw_ = now;
  }

  const bool outTerminal_;
  const bool errTerminal_;
  std::string secret_;
  int writeError_ = 0;  // the first failed write's errno
  std::optional<Clock::time_point> uploadStart_;
  Clock::time_point lastDraw_;
  std::uint64_t lastSent_ = 0;
  bool progressShown_ = false;
  bool finalShown_ = false;
};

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

// Where a run is, so that the one exception guard words its line as the
// step that failed would have.
enum class Step { kStart, kConfigPath, kConfig, kRename, kSuggest, kReport };

// The line for an exception that ended the run at `step`.
int failed(Output& output, Step step, const char* reason) {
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

std::string furtherArgumentsNote(int count) {
  return pictitle::decimal(count) +
         (count == 1 ? " further argument was" : " further arguments were") +
         " ignored; pictitle names one image per run (see \"Naming a "
         "folder\" in pictitle(1))";
}

int run(int argc, char* argv[], Output& output, Step& step) {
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
  const char* home = std::getenv("HOME");

  step = Step::kConfigPath;
  const auto configFilePath = getConfigFilePath(home != nullptr ? home : "");
  if (!configFilePath) {
    fatal("Error getting config file path: " +
          configFilePath.error().message());
  }
  step = Step::kConfig;
  const auto config = loadConfig(*configFilePath);
  if (!config) fatal("Error loading config: " + config.error().message());
  output.setSecret(config->APIKey);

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
    // A server's error body keeps its line breaks.
    output.print(
        "Error getting suggested filename: " + newFilename.error().message(),
        LineBreaks::kKeep);
    return 1;
  }

  step = Step::kRename;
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
  Output output;
  Step step = Step::kStart;
  int status = 1;
  // The one guard: no path of a run ends in an uncaught exception.
  try {
    status = run(argc, argv, output, step);
  } catch (const std::bad_alloc&) {
    status = failed(output, step, "out of memory");
  } catch (const std::exception& e) {
    status = failed(output, step, e.what());
  }
  return output.finish(status);
}
