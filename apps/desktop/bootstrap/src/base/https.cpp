/*
 * Makes blocking HTTPS requests through a libcurl that is opened with dlopen on first use and
 * called through a table of function pointers. A client owns one easy handle, set up at creation
 * with certificate checks, the https-only rule and the time limits, then reused by POST and GET,
 * so an option set for one request stays until it is replaced. A GET hands libcurl a context on
 * its own stack, through which the header, progress and body callbacks share the transfer's state.
 * The handle is changed without a lock, so one client must not run two requests at once.
 */
#include "base/https.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>

#include "base/scoped.hpp"

namespace orvane::https {

namespace {

// libcurl and the many libraries it needs are loaded only when a request is made: most runs make
// none, and loading them costs every start a few milliseconds and megabytes.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library, or nothing when it cannot be loaded.
const CurlApi* load_curl() {
  // The static initialiser runs once, even when several threads arrive together. A failure is kept
  // as well: later calls return null without trying to load again.
  static const CurlApi* api = []() -> const CurlApi* {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlApi loaded;
    bool complete = true;
    // The cast takes its type from the slot, so the compiler cannot notice a slot paired with the
    // wrong name. One missing symbol clears `complete`, and the whole library is then refused
    // instead of leaving a null pointer to be called.
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
      complete = complete && slot != nullptr;
    };
    bind(loaded.global_init, "curl_global_init");
    bind(loaded.easy_init, "curl_easy_init");
    bind(loaded.easy_setopt, "curl_easy_setopt");
    bind(loaded.easy_perform, "curl_easy_perform");
    bind(loaded.easy_getinfo, "curl_easy_getinfo");
    bind(loaded.easy_cleanup, "curl_easy_cleanup");
    bind(loaded.easy_strerror, "curl_easy_strerror");
    bind(loaded.slist_append, "curl_slist_append");
    bind(loaded.slist_free_all, "curl_slist_free_all");
    if (!complete || loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &loaded;
  }();
  return api;
}

// Only called once a client exists, so the library is loaded.
const CurlApi& curl() { return *load_curl(); }

// Adds the PEM certificates in `pem` to the context's trust store, beside the system authorities.
CURLcode add_extra_authorities(CURL*, void* ssl_context, void* user) {
  // libcurl calls this for a new TLS context before the handshake; `user` is the PEM string kept
  // in the client's State. Returning anything but CURLE_OK fails the connection.
  auto* pem = static_cast<std::string*>(user);
  if (pem->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  // The BIO reads the string in place without copying it, and each pass of the loop takes the next
  // certificate until none can be read.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_SSL_CERTPROBLEM;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    // The store holds its own reference to an added certificate, so the one from the PEM reader is
    // released here.
    X509_free(certificate);
  }
  BIO_free(bio);
  return CURLE_OK;
}

void free_headers(curl_slist* headers) { curl().slist_free_all(headers); }
using HeaderList = Scoped<curl_slist, free_headers>;

// Claims every byte as handled, since a smaller count would fail the transfer; without a write
// callback libcurl would print the body to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// State of one GET, shared by its callbacks. The two function pointers borrow the caller's
// arguments, which outlive the blocking call.
struct GetContext {
  CURL* handle = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<void(long, long long)>* on_headers = nullptr;
  bool headers_announced = false;
  // Answer watch: the head must be complete within the answer timeout of the start.
  std::chrono::seconds answer_timeout{0};
  std::chrono::steady_clock::time_point started;
  bool head_complete = false;
  // Stall watch over the body: the time of the last body byte (or of the head's end).
  std::chrono::seconds stall_timeout{0};
  std::chrono::steady_clock::time_point last_progress;
  curl_off_t last_received = 0;
};

// Notes the end of the final answer head: the empty line after the headers of a status that is not
// an interim (1xx) one. Header lines themselves are no progress.
size_t note_header(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<GetContext*>(user);
  std::string_view line(data, size * count);
  // After "100 Continue" the empty line finds status 100 and the watch goes on; after the
  // following "200 OK" head it finds 200 and the stall clock starts. The `head_complete` test
  // keeps a later empty line, such as one after trailers, from restarting that clock.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl().easy_getinfo(context->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !context->head_complete) {
      context->head_complete = true;
      context->last_progress = std::chrono::steady_clock::now();
    }
  }
  return size * count;
}

// Abandons the transfer when the head is late, or when the body delivered nothing for the stall
// timeout.
int watch_stall(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  // libcurl also calls this while no data moves, roughly once a second, so a limit can be overrun
  // by about that much. A non-zero result aborts the transfer.
  auto* context = static_cast<GetContext*>(user);
  auto now = std::chrono::steady_clock::now();
  if (!context->head_complete) {
    return context->answer_timeout.count() > 0 && now - context->started >= context->answer_timeout ? 1 : 0;
  }
  // Any change in the byte count restarts the clock. With a stall timeout of 30 s and the last
  // change seen at 40 s, the first call at or after 70 s returns 1.
  if (received != context->last_received) {
    context->last_received = received;
    context->last_progress = now;
    return 0;
  }
  return context->stall_timeout.count() > 0 && now - context->last_progress >= context->stall_timeout ? 1 : 0;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<GetContext*>(user);
  // The first body chunk proves that the head is complete, so status and length are read here,
  // once, before the sink sees a byte. The length stays -1 when the server announced none.
  if (!context->headers_announced) {
    context->headers_announced = true;
    if (*context->on_headers) {
      long status = 0;
      curl().easy_getinfo(context->handle, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      curl().easy_getinfo(context->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      (*context->on_headers)(status, static_cast<long long>(length));
    }
  }
  // Returning 0 for a chunk that holds bytes makes libcurl stop with a write error, so a refusal
  // by the sink reaches the caller as a transport error.
  if (!(*context->sink)(std::string_view(data, size * count))) return 0;
  return size * count;
}

}  // namespace

// Lives on the heap behind `state_`, so the address of `extra_ca_pem` given to libcurl stays the
// same for the handle's whole life.
struct Client::State {
  CURL* handle = nullptr;
  std::string extra_ca_pem;
  std::chrono::seconds stall_timeout{0};
  std::chrono::seconds answer_timeout{0};
  ~State() {
    if (handle != nullptr) curl().easy_cleanup(handle);
  }
};

std::unique_ptr<Client> Client::create(const ClientOptions& options) {
  if (load_curl() == nullptr) return nullptr;
  std::unique_ptr<Client> client(new Client());
  client->state_ = std::make_unique<State>();
  State& state = *client->state_;
  state.handle = curl().easy_init();
  if (state.handle == nullptr) return nullptr;
  // Copied because the option is only a view, while the TLS callback reads the text during later
  // requests.
  state.extra_ca_pem = std::string(options.extra_ca_pem);
  CURL* h = state.handle;
  // These options are mandatory: if one is refused, no client is made, rather than one with weaker
  // checks. The timeouts and buffer size below are set without such a test.
  bool ok = curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities) == CURLE_OK &&
            curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &state.extra_ca_pem) == CURLE_OK;
  if (!ok) return nullptr;
  if (options.connect_timeout.count() > 0)
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0)
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  state.stall_timeout = options.stall_timeout;
  state.answer_timeout = options.answer_timeout;
  // Set after `connect_timeout` on the same curl option, so a stall timeout takes its place when
  // both are given.
  if (options.stall_timeout.count() > 0) {
    // The connection, the TLS handshake included, is bounded the same way.
    curl().easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_timeout).count()));
  }
  if (options.receive_buffer_size > 0) curl().easy_setopt(h, CURLOPT_BUFFERSIZE, options.receive_buffer_size);
  return client;
}

Client::~Client() = default;

// The outcome of a finished transfer: the transport error's text, or the answer's status.
static Response finish(CURL* h, CURLcode rc) {
  Response response;
  if (rc != CURLE_OK) {
    response.error = curl().easy_strerror(rc);
    return response;
  }
  // Any HTTP answer counts as transport success: a 404 gives `transport_ok` true and status 404,
  // and judging the status is left to the caller.
  response.transport_ok = true;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Response Client::post(const std::string& url, std::string_view content_type, std::string_view body) {
  CURL* h = state_->handle;
  std::string header = "Content-Type: " + std::string(content_type);
  HeaderList headers(curl().slist_append(nullptr, header.c_str()));
  // `release` hands the list over before appending, so the wrapper does not free the nodes that
  // the returned list still contains. "Expect:" without a value stops libcurl from sending that
  // header and waiting for an interim answer before the body.
  headers.reset(curl().slist_append(headers.release(), "Expect:"));
  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so `body` must stay alive until the transfer ends. The
  // explicit size lets it hold zero bytes or lack a terminator.
  curl().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode rc = curl().easy_perform(h);
  // The handle outlives the list, so its pointer is cleared before the list is freed.
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  headers.reset();
  return finish(h, rc);
}

Response Client::get(const std::string& url, const std::function<bool(std::string_view)>& sink,
                     const std::function<void(long, long long)>& on_headers) {
  CURL* h = state_->handle;
  GetContext context;
  context.handle = h;
  context.sink = &sink;
  context.on_headers = &on_headers;
  context.answer_timeout = state_->answer_timeout;
  context.stall_timeout = state_->stall_timeout;
  context.started = std::chrono::steady_clock::now();
  context.last_progress = context.started;
  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  // Also switches the handle back from POST when the previous request was one.
  curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &context);
  if (context.stall_timeout.count() > 0 || context.answer_timeout.count() > 0) {
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, note_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &context);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_stall);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &context);
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl().easy_perform(h);
  // `context` dies with this call, so the callbacks that use it are turned off before the handle
  // is used again.
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
  // An answer without a body never reaches `write_body`, so a successful transfer announces its
  // status and length here instead. A failed one is not announced.
  if (rc == CURLE_OK && !context.headers_announced && on_headers) {
    long status = 0;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl().easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    on_headers(status, static_cast<long long>(length));
  }
  return finish(h, rc);
}

}  // namespace orvane::https
