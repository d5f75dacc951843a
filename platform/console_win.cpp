#include <windows.h>

#include <iostream>
#include <streambuf>

#include "platform/console.h"
#include "platform/text_win.h"

namespace platform {
namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// The length of `text` without a UTF-8 sequence cut short at its end, which
// waits for the rest.
std::size_t Complete(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    const auto byte = static_cast<unsigned char>(text[end - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? end - back : end;
  }
  return end;
}

void WriteWide(HANDLE console, std::string_view text) {
  const std::wstring wide = Widen(text);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
    if (!WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) {
      return;
    }
    done += written;
  }
}

// A stream's buffer that hands whole lines (and whatever a flush asks for) to
// the console as UTF-16.
class ConsoleBuffer : public std::streambuf {
 public:
  ConsoleBuffer(HANDLE console, std::FILE* stream) : console_(console), stream_(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (c == '\n') sync();
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    pending_.append(data, static_cast<std::size_t>(n));
    if (pending_.find('\n') != std::string::npos) sync();
    return n;
  }
  int sync() override {
    // What C's stdio holds for the same console comes first.
    std::fflush(stream_);
    const std::size_t whole = Complete(pending_);
    WriteWide(console_, std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    return 0;
  }

 private:
  HANDLE console_;
  std::FILE* stream_;
  std::string pending_;
};

void Redirect(std::ostream& stream, DWORD which, std::FILE* c_stream) {
  HANDLE handle = GetStdHandle(which);
  if (!IsConsole(handle)) return;
  // Lives as long as the process: the streams may be used until its end.
  static ConsoleBuffer* buffers[2] = {};
  ConsoleBuffer*& buffer = buffers[which == STD_OUTPUT_HANDLE ? 0 : 1];
  if (buffer == nullptr) buffer = new ConsoleBuffer(handle, c_stream);
  stream.rdbuf(buffer);
}

}  // namespace

void UseConsoleText() {
  Redirect(std::cout, STD_OUTPUT_HANDLE, stdout);
  Redirect(std::cerr, STD_ERROR_HANDLE, stderr);
  Redirect(std::clog, STD_ERROR_HANDLE, stderr);
}

void WriteText(std::FILE* stream, std::string_view text) {
  HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (IsConsole(handle)) {
    std::fflush(stream);
    WriteWide(handle, text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stream);
  }
}

bool ReadLine(std::string& line) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!IsConsole(input)) return static_cast<bool>(std::getline(std::cin, line));
  std::wstring wide;
  wchar_t chunk[256];
  for (;;) {
    DWORD read = 0;
    if (!ReadConsoleW(input, chunk, 256, &read, nullptr) || read == 0) {
      if (wide.empty()) return false;
      break;
    }
    wide.append(chunk, read);
    if (wide.find(L'\n') != std::wstring::npos) break;
  }
  // Ctrl-Z at the start of a line is the end of a console's input.
  if (!wide.empty() && wide.front() == L'\x1a') return false;
  wide = wide.substr(0, wide.find(L'\n'));
  if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
  line = Narrow(wide);
  return true;
}

struct EchoOff::Saved {
  DWORD mode = 0;
};

namespace {

// A console answers GetConsoleMode; a pipe, a file and NUL (which _isatty calls a terminal) do not.
bool ConsoleMode(DWORD& mode) { return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0; }

}  // namespace

bool StdinIsTerminal() {
  DWORD mode = 0;
  return ConsoleMode(mode);
}

EchoOff::EchoOff() {
  DWORD mode = 0;
  if (!ConsoleMode(mode)) return;
  saved_ = std::make_unique<Saved>(Saved{mode});
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() { Restore(); }

void EchoOff::Restore() {
  if (!saved_) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
  saved_.reset();
}

}  // namespace platform
