#include "output/printer.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "output/key_mask.hpp"

namespace pictitle {
namespace {

// Back to the line's start, and the erasure of what follows the cursor.
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kEraseToEnd = "\x1b[K";
constexpr std::string_view kEraseLine = "\r\x1b[K";

// The terminal on which a progress line stands unfinished, or -1: a stop
// erases that line.
volatile sig_atomic_t progressFd = -1;

void eraseProgressLine() {
  const int fd = progressFd;
  if (fd >= 0) (void)!::write(fd, kEraseLine.data(), kEraseLine.size());
}

}  // namespace

Printer::Printer(PrinterStream out, PrinterStream err,
                 std::function<Clock::time_point()> now,
                 std::function<unsigned()> columns)
    : out_(out),
      err_(err),
      now_(std::move(now)),
      columns_(std::move(columns)) {}

void Printer::print(std::string line, LineBreaks lineBreaks) {
  endProgress();
  // Masked in the line's own buffer, so that a long line is held once; the
  // terminal form is written piece by piece.
  const std::string shown = maskSecrets(std::move(line), secrets_);
  writeOut(shown, lineBreaks);
  put("\n");
}

void Printer::printParts(std::string_view prefix, std::string_view reason) {
  endProgress();
  writeOut(prefix, LineBreaks::kEscape);
  writeOut(reason, LineBreaks::kEscape);
  put("\n");
}

void Printer::note(std::string_view text) {
  endProgress();
  std::fputs("pictitle: ", err_.file);
  std::fwrite(text.data(), 1, text.size(), err_.file);
  std::fputc('\n', err_.file);
}

void Printer::shownNote(std::string text) {
  endProgress();
  // After the outcome line it follows, also where both streams are one file.
  errno = 0;
  if (std::fflush(out_.file) != 0 && writeError_ == 0) {
    writeError_ = errno != 0 ? errno : EIO;
  }
  const std::string shown =
      cutForMessage(maskSecrets(std::move(text), secrets_), kMaxShownNoteBytes);
  std::fputs("pictitle: ", err_.file);
  if (err_.kind == StreamKind::kTerminal) {
    writeForTerminal(shown, LineBreaks::kEscape,
                     [this](std::string_view piece) {
                       std::fwrite(piece.data(), 1, piece.size(), err_.file);
                     });
  } else {
    std::fwrite(shown.data(), 1, shown.size(), err_.file);
  }
  std::fputc('\n', err_.file);
}

void Printer::hint(std::string_view text) {
  if (err_.kind == StreamKind::kTerminal)
    shownNote("hint: " + std::string(text));
}

std::function<void(std::uint64_t, std::uint64_t)> Printer::uploadObserver() {
  if (err_.kind != StreamKind::kTerminal) return {};
  return [this](std::uint64_t sent, std::uint64_t total) noexcept {
    try {
      showProgress(sent, total);
    } catch (...) {
      // A line that cannot be drawn is left out; the upload goes on.
    }
  };
}

int Printer::finish(int status) {
  endProgress();
  if (std::fclose(out_.file) != 0 && writeError_ == 0) {
    writeError_ = errno != 0 ? errno : EIO;
  }
  if (writeError_ == 0) return status;
  note("write error: " + systemReason(writeError_));
  return 1;
}

void Printer::put(std::string_view bytes) {
  if (bytes.empty()) return;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_.file) != bytes.size() &&
      writeError_ == 0) {
    writeError_ = errno != 0 ? errno : EIO;
  }
}

void Printer::writeOut(std::string_view text, LineBreaks lineBreaks) {
  if (out_.kind != StreamKind::kTerminal) {
    put(text);
    return;
  }
  writeForTerminal(text, lineBreaks,
                   [this](std::string_view piece) { put(piece); });
}

void Printer::showProgress(std::uint64_t sent, std::uint64_t total) {
  std::optional<std::string> line = progress_.update(sent, total, now_());
  if (!line) return;
  std::string drawing(kLineStart);
  drawing += fitToColumns(std::move(*line), columns_());
  drawing += kEraseToEnd;
  // Noted before the first byte: a stop in the middle still erases it.
  if (const int fd = ::fileno(err_.file);
      fd >= 0 && registerStopUndo(eraseProgressLine)) {
    progressFd = fd;
  }
  std::fwrite(drawing.data(), 1, drawing.size(), err_.file);
  std::fflush(err_.file);
}

void Printer::endProgress() {
  if (!progress_.shown()) return;
  std::fwrite(kEraseLine.data(), 1, kEraseLine.size(), err_.file);
  std::fflush(err_.file);
  progress_.erased();
  progressFd = -1;
}

PrinterStream standardStream(std::FILE* file) {
  const int fd = ::fileno(file);
  return {file, fd >= 0 && ::isatty(fd) == 1 ? StreamKind::kTerminal
                                             : StreamKind::kPipe};
}

unsigned terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace pictitle
