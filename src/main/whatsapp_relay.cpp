// The bridge's two output relays: events from its standard output, diagnostic
// lines from its standard error.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "main/whatsapp.h"

namespace keelhaven::whatsapp {
namespace {

// Reads a pipe line by line. Lines may be of any length: the partial line is
// kept in one growing buffer, which is given back once a long line is done.
class LineReader {
 public:
  enum class Next { kLine, kEnd, kFailed };

  explicit LineReader(int fd) : fd_(fd) {}

  // On kLine, `line` holds the next line without its line feed (and without a
  // carriage return just before it); it stays valid until the next call.
  Next next(std::string_view& line) {
    for (;;) {
      const std::size_t search_from = begin_ + scanned_;
      const void* found =
          search_from < buffer_.size()
              ? std::memchr(buffer_.data() + search_from, '\n', buffer_.size() - search_from)
              : nullptr;
      if (found != nullptr) {
        const std::size_t end = static_cast<const char*>(found) - buffer_.data();
        line = take(end);
        begin_ = end + 1;
        return Next::kLine;
      }
      scanned_ = buffer_.size() - begin_;
      if (end_of_stream_) {
        if (begin_ == buffer_.size()) return Next::kEnd;
        line = take(buffer_.size());  // the last line, without a line feed
        begin_ = buffer_.size();
        return Next::kLine;
      }
      compact();
      const std::size_t old_size = buffer_.size();
      buffer_.resize(old_size + kChunk);
      const ssize_t n = ::read(fd_, buffer_.data() + old_size, kChunk);
      buffer_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Next::kFailed;
      }
      if (n == 0) end_of_stream_ = true;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // A buffer that grew past this for one long line is released afterwards.
  static constexpr std::size_t kKeptCapacity = 1024 * 1024;

  std::string_view take(std::size_t end) {
    std::string_view line(buffer_.data() + begin_, end - begin_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scanned_ = 0;
    return line;
  }

  // Drops the bytes already handed out, keeping the partial line.
  void compact() {
    if (begin_ == 0) return;
    buffer_.erase(0, begin_);
    begin_ = 0;
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() * 4 < buffer_.capacity()) {
      buffer_.shrink_to_fit();
    }
  }

  int fd_;
  std::string buffer_;       // bytes read; those before begin_ are handed out
  std::size_t begin_ = 0;    // start of the line being assembled
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  bool end_of_stream_ = false;
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The event of a bridge output type, or null for a type the relay ignores.
const char* event_for_type(const std::string& type) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 5> kEvents{{
      {"qr", "whatsapp-qr"},
      {"status", "whatsapp-status"},
      {"new_message", "whatsapp-new-message"},
      {"sync", "whatsapp-sync-done"},
      {"error", "whatsapp-error"},
  }};
  for (const auto& [name, event] : kEvents) {
    if (type == name) return event;
  }
  return nullptr;
}

// Emits the event of one valid UTF-8 line; any other line is skipped silently.
void relay_line(std::string_view line, const EventSink& emit) {
  if (is_blank(line)) return;
  try {
    const Json value = Json::parse(line.data(), line.data() + line.size(), nullptr, false);
    if (!value.is_object()) return;  // also a line that did not parse
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return;
    const char* event = event_for_type(type->get_ref<const std::string&>());
    if (event == nullptr) return;
    const auto data = value.find("data");
    if (data == value.end()) return;
    emit(event, *data);
  } catch (...) {
    // Out of memory on a huge line, or a sink that threw: the line is dropped.
  }
}

}  // namespace

void run_output_relay(base::Fd output, const EventSink& emit) {
  LineReader reader(output.get());
  std::string_view line;
  while (reader.next(line) == LineReader::Next::kLine) {
    // Output that is not UTF-8 ends the relay for the rest of the process's life.
    if (!base::is_valid_utf8(line)) return;
    relay_line(line, emit);
  }
}

void run_error_relay(base::Fd error, int destination) {
  static constexpr std::string_view kPrefix = "[whatsapp-sidecar] ";
  LineReader reader(error.get());
  std::string_view line;
  std::string copy;
  while (reader.next(line) == LineReader::Next::kLine) {
    if (!base::is_valid_utf8(line)) continue;
    copy.assign(kPrefix);
    copy.append(line);
    copy.push_back('\n');
    // One write per line, so that lines of other writers never cut into it.
    (void)base::write_all(destination, copy);
    if (copy.capacity() > 1024 * 1024) std::string().swap(copy);
  }
}

void run_error_relay(base::Fd error) { run_error_relay(std::move(error), STDERR_FILENO); }

}  // namespace keelhaven::whatsapp
