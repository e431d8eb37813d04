#include "output/printer.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace pictitle {
namespace {

using Clock = Printer::Clock;
using std::chrono::milliseconds;

constexpr std::string_view kKey = "sk-0123456789";

// A stream into memory, read back as text.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&data_, &size_)) {}
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }

  std::FILE* file() const { return file_; }
  // The printer's finish closed it.
  void closed() { file_ = nullptr; }
  std::string text() const {
    if (file_ != nullptr) std::fflush(file_);
    return data_ == nullptr ? std::string() : std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A printer on two memory streams.
struct Printed {
  explicit Printed(StreamKind outKind,
                   StreamKind errKind = StreamKind::kTerminal)
      : printer({out.file(), outKind}, {err.file(), errKind}, Clock::now,
                [] { return 80u; }) {
    printer.addSecret(kKey);
  }

  MemoryStream out;
  MemoryStream err;
  Printer printer;
};

TEST(Printer, WritesEachLineInTheFormOfItsStream) {
  const std::string name =
      "Successfully renamed 'a.jpg' to 'Evil\x1b[2J\xe2\x80\x8f\xe2\x80\xa8 " +
      std::string(kKey) + ".jpg'";
  const std::string body = "<p>\x1b[31mDown</p>\r\n" + std::string(kKey) + "\n";
  struct Row {
    const char* name;
    StreamKind kind;
    std::function<void(Printer&)> write;
    std::string out, err;
  } const rows[] = {
      {"a name on a terminal: escaped, the key masked", StreamKind::kTerminal,
       [&](Printer& p) { p.print(name); },
       "Successfully renamed 'a.jpg' to 'Evil\\x1b[2J\\xe2\\x80\\x8f"
       "\\xe2\\x80\\xa8 ***.jpg'\n",
       ""},
      {"a name through a pipe: every byte but the key", StreamKind::kPipe,
       [&](Printer& p) { p.print(name); },
       "Successfully renamed 'a.jpg' to 'Evil\x1b[2J\xe2\x80\x8f\xe2\x80\xa8 "
       "***.jpg'\n",
       ""},
      {"an error body on a terminal keeps its line breaks",
       StreamKind::kTerminal,
       [&](Printer& p) { p.print(body, LineBreaks::kKeep); },
       "<p>\\x1b[31mDown</p>\r\n***\n\n", ""},
      {"an error body through a pipe", StreamKind::kPipe,
       [&](Printer& p) { p.print(body, LineBreaks::kKeep); },
       "<p>\x1b[31mDown</p>\r\n***\n\n", ""},
      {"two parts on a terminal", StreamKind::kTerminal,
       [](Printer& p) { p.printParts("Error: ", "bad\nthing"); },
       "Error: bad\\x0athing\n", ""},
      {"two parts through a pipe", StreamKind::kPipe,
       [](Printer& p) { p.printParts("Error: ", "bad\nthing"); },
       "Error: bad\nthing\n", ""},
      {"a note goes to the other stream", StreamKind::kTerminal,
       [](Printer& p) { p.note("1 further argument was ignored"); }, "",
       "pictitle: 1 further argument was ignored\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Printed printed(row.kind);
    row.write(printed.printer);
    EXPECT_EQ(printed.printer.finish(0), 0);
    printed.out.closed();
    EXPECT_EQ(printed.out.text(), row.out);
    EXPECT_EQ(printed.err.text(), row.err);
  }
}

// What a server wrote reaches standard error masked, cut and, on a
// terminal, shown; a hint reaches only a terminal.
TEST(Printer, NotesOfOthersWordsAreMaskedCutAndShown) {
  const std::string said = "no\x1b[2J\n" + std::string(kKey) + " " +
                           std::string(kMaxShownNoteBytes, 'x');
  const std::string kept(kMaxShownNoteBytes - 11, 'x');
  struct Row {
    const char* name;
    StreamKind kind;
    std::function<void(Printer&)> write;
    std::string err;
  } const rows[] = {
      {"on a terminal", StreamKind::kTerminal,
       [&](Printer& p) { p.shownNote(said); },
       "pictitle: no\\x1b[2J\\x0a*** " + kept + "...\n"},
      {"through a pipe", StreamKind::kPipe,
       [&](Printer& p) { p.shownNote(said); },
       "pictitle: no\x1b[2J\n*** " + kept + "...\n"},
      {"a hint on a terminal", StreamKind::kTerminal,
       [](Printer& p) { p.hint("start the \x1b[1mserver"); },
       "pictitle: hint: start the \\x1b[1mserver\n"},
      {"no hint through a pipe", StreamKind::kPipe,
       [](Printer& p) { p.hint("start the server"); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Printed printed(StreamKind::kPipe, row.kind);
    row.write(printed.printer);
    EXPECT_EQ(printed.printer.finish(0), 0);
    printed.out.closed();
    EXPECT_EQ(printed.out.text(), "");
    EXPECT_EQ(printed.err.text(), row.err);
  }
}

// A script that logs the outcome must learn that its line was lost.
TEST(Printer, ALineThatCannotBeWrittenMakesTheStatusOne) {
  const std::string noSpace =
      "pictitle: write error: " + systemReason(ENOSPC) + "\n";
  struct Row {
    const char* name;
    bool full;  // standard output on /dev/full
    std::size_t lineSize;
    int status, finished;
    std::string err;
  } const rows[] = {
      {"written", false, 10, 0, 0, ""},
      {"the run's own failure stands", false, 10, 1, 1, ""},
      {"refused when flushed at the close", true, 10, 0, 1, noSpace},
      {"refused at the write", true, 1 << 20, 0, 1, noSpace},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream memory;
    MemoryStream err;
    std::FILE* out = row.full ? std::fopen("/dev/full", "w") : memory.file();
    ASSERT_NE(out, nullptr);
    Printer printer({out, StreamKind::kPipe}, {err.file(), StreamKind::kPipe},
                    Clock::now, [] { return 0u; });
    printer.print(std::string(row.lineSize, 'x'));
    EXPECT_EQ(printer.finish(row.status), row.finished);
    if (!row.full) memory.closed();
    EXPECT_EQ(err.text(), row.err);
  }
}

// Both streams on one terminal 30 columns wide: the line is cut to fit,
// drawn over itself, and erased once, before whatever comes next.
TEST(Printer, DrawsTheProgressLineInPlaceAndErasesItFirst) {
  const std::string drawn =
      "\rUploading 500 B of 1000 B (50\x1b[K"
      "\rUploading 800 B of 1000 B (80\x1b[K"
      "\r\x1b[K";
  struct Row {
    const char* name;
    std::function<void(Printer&)> next;
    std::string after;
  } const rows[] = {
      {"outcomes",
       [](Printer& p) {
         p.print("Done");
         p.print("Again");
       },
       "Done\nAgain\n"},
      {"the line of a failure",
       [](Printer& p) { p.printParts("Error: ", "out of memory"); },
       "Error: out of memory\n"},
      {"a note", [](Printer& p) { p.note("note"); }, "pictitle: note\n"},
      {"the end of the run", [](Printer&) {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream screen;
    Clock::time_point now{};
    Printer printer(
        {screen.file(), StreamKind::kTerminal},
        {screen.file(), StreamKind::kTerminal}, [&now] { return now; },
        [] { return 30u; });
    const auto observer = printer.uploadObserver();
    ASSERT_TRUE(observer);
    for (const auto& [ms, sent] :
         {std::pair{0, 0}, {1000, 500}, {1100, 600}, {1300, 800}}) {
      now = Clock::time_point(milliseconds(ms));
      observer(sent, 1000);
    }
    row.next(printer);
    EXPECT_EQ(printer.finish(0), 0);
    screen.closed();
    EXPECT_EQ(screen.text(), drawn + row.after);
  }
}

TEST(Printer, NoProgressWhereItsStreamIsNotATerminal) {
  Printed printed(StreamKind::kTerminal, StreamKind::kPipe);
  EXPECT_FALSE(printed.printer.uploadObserver());
}

}  // namespace
}  // namespace pictitle
