/*
 * Sends HTTP requests through libcurl and turns the outcome into a response or an error text.
 * http_send makes a handle for each call, while HttpClient keeps one so that its connections can
 * be reused; both pass it to perform, which sets the options, runs the transfer and tells failures
 * from responses. During the transfer curl calls on_header, on_body and on_progress, which share
 * one Transfer with perform: they store what arrives and note why they stopped. A kept handle must
 * be reset before its next use, because perform sets many options only when the request asks for
 * them.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace keelhaven::base {
namespace {

// Each path that uses curl calls this first. Threads arriving together wait until the one
// initialisation has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the whole list from its head, so only the head may be owned.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// The range shuts out control characters, the space, DEL and bytes from 0x80 up; the separators go
// next. "X-Id" passes, while "X:Id" fails at the colon.
bool is_token_char(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7F && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// Field values may hold visible characters, spaces, tabs and bytes >= 0x80,
// but no control character: a CR or LF would start a new header line.
bool is_allowed_value(std::string_view value) {
  // The bytes are read as unsigned: where char is signed, 0xC3 would be negative, fall below 0x20
  // and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<void> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return fail("empty header name");
    for (unsigned char c : name) {
      if (!is_token_char(c)) return fail("invalid header name `" + name + "`");
    }
    // The value itself is not repeated: it may be a secret.
    if (!is_allowed_value(value)) {
      return fail("invalid header value for `" + name + "`: control characters are not allowed");
    }
  }
  return {};
}

// Standard reason phrases, for responses that carry none (HTTP/2).
std::string standard_reason(long status) {
  // Codes not listed give an empty text, so a 200 without a phrase of its own keeps an empty
  // reason.
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The state of one transfer, on the stack of perform. A callback can only tell curl to stop, so
// the reason is kept here for perform to report. `sink` and `progress` point into the request and
// stay null when it has none.
struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  std::size_t received = 0;
  bool body_too_large = false;
  const std::function<Result<void>(std::string_view)>* sink = nullptr;
  std::optional<std::string> sink_error;
  const std::function<bool(std::uint64_t, std::uint64_t)>* progress = nullptr;
  bool stopped = false;
};

int on_progress(void* user, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // The order changes here: curl gives the expected size first, the request's callback takes the
  // received size first.
  if ((*transfer->progress)(static_cast<std::uint64_t>(received > 0 ? received : 0),
                            static_cast<std::uint64_t>(expected > 0 ? expected : 0)))
    return 0;
  transfer->stopped = true;
  return 1;  // makes curl stop with CURLE_ABORTED_BY_CALLBACK
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Compares with the room left instead of adding, which could overflow. `received` never passes
  // `max_body`, so the subtraction cannot wrap. With a limit of 10 and 8 received, a piece of 3 is
  // refused because only 2 fit.
  if (transfer->max_body != 0 && bytes > transfer->max_body - transfer->received) {
    transfer->body_too_large = true;
    return 0;  // makes curl stop with a write error
  }
  transfer->received += bytes;
  if (transfer->sink != nullptr) {
    auto stored = (*transfer->sink)(std::string_view(data, bytes));
    if (!stored) {
      transfer->sink_error = std::move(stored.error());
      return 0;
    }
    return bytes;
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

// Called for each header line, with its line end. "HTTP/1.1 404 Not Found" gives "Not Found"; a
// line with nothing after the code leaves the reason empty, and perform fills in the standard one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Each status line ("HTTP/1.1 404 Not Found") starts a new response.
  if (line.substr(0, 5) == "HTTP/") {
    // After a redirection or an interim response a second status line arrives; clearing keeps the
    // earlier phrase from being taken for the last one's.
    transfer->response.reason.clear();
    const auto first_space = line.find(' ');
    if (first_space != std::string_view::npos) {
      const auto second_space = line.find(' ', first_space + 1);
      if (second_space != std::string_view::npos) {
        std::string_view reason = line.substr(second_space + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
          reason.remove_suffix(1);
        }
        transfer->response.reason = std::string(reason);
      }
    }
  }
  // Any other count would make curl end the transfer with an error.
  return bytes;
}

// Sends `request` on `h`, a handle fresh or reset. The handle keeps no
// pointer to this call's buffers once it returns.
Result<HttpResponse> perform(CURL* h, const HttpRequest& request, HttpFailure* failure) {
  // Set first, so that each early return below reports kOther; only a timeout changes it.
  if (failure != nullptr) *failure = HttpFailure::kOther;
  TRY(check_headers(request.headers));

  // Starts empty because curl may fail without writing a text; the failure path below then falls
  // back to curl_easy_strerror.
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  transfer.max_body = request.max_body_bytes;
  if (request.body_sink) transfer.sink = &request.body_sink;
  if (request.progress) transfer.progress = &request.progress;

  List headers;
  for (const auto& [name, value] : request.headers) {
    // curl sends a header with an empty value only when it is written as "Name;". Written as
    // "Name:", it would be left out of the request.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail("out of memory");
    // The append returns the head, which is the same pointer except for the first header.
    // Resetting without the release would free the list that is being stored. A failed append
    // leaves the old list owned by `headers`.
    headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // Without this, curl would also accept its other schemes, such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirection may stay on the same scheme or move up to HTTPS only
    // (schemes are told apart as the client reads them, in any case).
    const auto address = parse_url(request.url);
    // An address that does not parse counts as not secure; curl_easy_perform then judges it for
    // itself.
    const bool secure = address && address->scheme == "https";
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  }
  if (request.max_body_bytes != 0) {
    // Lets curl refuse a size the server announces; on_body counts the bytes that really arrive,
    // for responses that announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  if (request.low_speed_bytes != 0 && request.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.progress) {
    // Progress calls are off by default, and on_progress would not run without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body must outlive curl_easy_perform: curl does not copy it.
    static const std::string kEmpty;
    // A POST without a body still needs a pointer: with no fields set, curl would ask its read
    // callback for the data.
    const std::string& body = request.body ? *request.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets the body hold NUL bytes, where curl would otherwise stop at the
    // first.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the method's name. The fields set below make curl send a body with it, as for a
    // PATCH; without them the request goes out like a GET.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    }
  }

  // Blocks until the transfer ends; the callbacks run inside this call, on this thread.
  CURLcode code = curl_easy_perform(h);
  // The handle may be used again: it must not keep pointers to this call's
  // error buffer, header list or callbacks' data.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // The callbacks' own reasons come before curl's code, which would say only that a write failed
  // or a callback aborted.
  if (transfer.sink_error) return fail(std::move(*transfer.sink_error));
  if (transfer.stopped) return fail("the transfer was stopped");
  if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the response is larger than " + describe_size(request.max_body_bytes));
  }
  if (code != CURLE_OK) {
    // curl uses this one code for the connect, total and low-speed limits alike.
    if (code == CURLE_OPERATION_TIMEDOUT && failure != nullptr) *failure = HttpFailure::kTimedOut;
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return fail(std::move(message));
  }
  // Any status counts as success here: a 404 is returned as a response, not as an error.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  if (transfer.response.reason.empty())
    transfer.response.reason = standard_reason(transfer.response.status);
  // The move is written out because a member of a local variable is not moved by itself on return.
  return std::move(transfer.response);
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request, HttpFailure* failure) {
  if (failure != nullptr) *failure = HttpFailure::kOther;
  // Also checked in perform, which HttpClient::send relies on; here it refuses bad headers before
  // a handle is made.
  TRY(check_headers(request.headers));
  global_init_once();
  Easy easy(curl_easy_init());
  if (!easy) return fail("failed to create the HTTP client");
  // One request only: its connection is closed with the handle.
  return perform(easy.get(), request, failure);
}

// Defined here so that the header needs no curl types.
struct HttpClient::Handle {
  Easy easy;
};

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Handle.
HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request, HttpFailure* failure) {
  if (failure != nullptr) *failure = HttpFailure::kOther;
  global_init_once();
  // Empty before the first request, after close and after a move from this client; each time a new
  // handle is made.
  if (!handle_) {
    Easy easy(curl_easy_init());
    if (!easy) return fail("failed to create the HTTP client");
    handle_ = std::make_unique<Handle>(Handle{std::move(easy)});
  } else {
    // Back to the defaults; the open connections and the caches stay.
    curl_easy_reset(handle_->easy.get());
  }
  return perform(handle_->easy.get(), request, failure);
}

// Destroying the handle closes its connections. Without a handle this does nothing.
void HttpClient::close() { handle_.reset(); }

Result<UrlParts> parse_url(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  global_init_once();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail("out of memory");
  // With no flags set, curl does not guess a missing scheme, so "example.com" alone fails.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail("not a valid address: " + url);
  }
  UrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK || text == nullptr) {
      return fail("not a valid address: " + url);
    }
    *out = text;
    // curl allocated the text, so curl must free it, once it has been copied into the string.
    curl_free(text);
    for (char& c : *out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return parts;
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  // Only exact multiples get a larger unit, so no size is rounded: 2048 gives "2 KiB", 1536 gives
  // "1536 bytes". Zero is a multiple of everything and is kept out to read "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace keelhaven::base
