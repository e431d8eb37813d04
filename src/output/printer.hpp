// How the driver's lines reach the user: outcomes on one stream, notes and
// the upload's progress on another, each written for a terminal or for a
// pipe, with the secrets masked and a failed write remembered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output/progress.hpp"
#include "output/terminal.hpp"

namespace pictitle {

// What a stream is connected to.
enum class StreamKind { kPipe, kTerminal };  // kPipe: a pipe or a file

struct PrinterStream {
  std::FILE* file = nullptr;
  StreamKind kind = StreamKind::kPipe;
};

class Printer {
 public:
  using Clock = UploadProgressLine::Clock;

  // Outcome lines go to `out`, notes and progress to `err`. `now` is the
  // clock of the progress line, `columns` the width of `err` when it is a
  // terminal (0 when unknown), asked at every drawing.
  Printer(PrinterStream out, PrinterStream err,
          std::function<Clock::time_point()> now,
          std::function<unsigned()> columns);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  Printer(Printer&&) = delete;
  Printer& operator=(Printer&&) = delete;
  ~Printer() = default;

  // A secret to mask (maskSecrets) in every line, kept as a copy: a line
  // printed after the configuration is gone still has the key masked.
  void addSecret(std::string_view secret) { secrets_.emplace_back(secret); }
  void addSecrets(const std::vector<std::string>& secrets) {
    secrets_.insert(secrets_.end(), secrets.begin(), secrets.end());
  }

  // `line` and one line break on `out`, the secrets masked; on a terminal in
  // its terminal form (writeForTerminal).
  void print(std::string line, LineBreaks lineBreaks = LineBreaks::kEscape);

  // The same for a line of two fixed parts, without allocating: for the line
  // of a failure that may be the lack of memory itself. Nothing is masked.
  void printParts(std::string_view prefix, std::string_view reason);

  // "pictitle: TEXT" and a line break on `err`, as it is.
  void note(std::string_view text);

  // The same for a text that holds what others wrote (a server's words, a
  // value of the configuration): the secrets masked, then cut as
  // cutForMessage does to kMaxShownNoteBytes, and on a terminal in its
  // terminal form with its line breaks shown escaped.
  void shownNote(std::string text);

  // "pictitle: hint: TEXT" as shownNote writes it, only when `err` is a
  // terminal: a next step for a person, which a script does not need.
  void hint(std::string_view text);

  // The transport's upload observer: the progress line on `err`, redrawn in
  // place as UploadProgressLine decides; empty unless `err` is a terminal.
  // The observer never throws, and must not outlive the printer.
  [[nodiscard]] std::function<void(std::uint64_t, std::uint64_t)>
  uploadObserver();

  // `status`, or 1 when a line could not be written to `out` (each write,
  // and the final flush and close of `out`, are checked), the reason then
  // said in a note. Closes `out`.
  [[nodiscard]] int finish(int status);

 private:
  void put(std::string_view bytes);
  void writeOut(std::string_view text, LineBreaks lineBreaks);
  void showProgress(std::uint64_t sent, std::uint64_t total);
  void endProgress();

  const PrinterStream out_;
  const PrinterStream err_;
  const std::function<Clock::time_point()> now_;
  const std::function<unsigned()> columns_;
  std::vector<std::string> secrets_;
  int writeError_ = 0;  // the first failed write's errno
  UploadProgressLine progress_;
};

// The most bytes of others' words that a note shows.
inline constexpr std::size_t kMaxShownNoteBytes = 300;

// Standard output or standard error, with the kind its descriptor has.
[[nodiscard]] PrinterStream standardStream(std::FILE* file);

// The width in columns of the terminal at `fd`; 0 when it is not known.
[[nodiscard]] unsigned terminalColumns(int fd);

}  // namespace pictitle
