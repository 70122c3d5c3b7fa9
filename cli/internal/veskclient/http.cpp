// The HTTPS transport on libcurl. libcurl (and the OpenSSL it brings) is opened with
// dlopen on first use and called through resolved pointers: the vesk binary links
// neither, so a command that sends nothing pays nothing for them. The curl header is
// used for its types and constants only.
#include "veskclient/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "sys/files.hpp"
#include "text/text.hpp"
#include "veskclient/trace.hpp"
#include "veskclient/veskclient.hpp"

namespace veskclient {

namespace {

struct CurlAPI {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion) = nullptr;
};

// The OpenSSL calls that read a PEM bundle and add its certificates to the trust store
// of a connection (which already holds the system's roots). Opaque pointers throughout.
struct CryptoAPI {
  void* (*SSL_CTX_get_cert_store)(const void*) = nullptr;
  void* (*BIO_new_mem_buf)(const void*, int) = nullptr;
  void* (*PEM_read_bio_X509)(void*, void**, void*, void*) = nullptr;
  int (*X509_STORE_add_cert)(void*, void*) = nullptr;
  void (*X509_free)(void*) = nullptr;
  int (*BIO_free)(void*) = nullptr;
  void (*ERR_clear_error)() = nullptr;
};

struct Library {
  CurlAPI curl;
  CryptoAPI crypto;
  std::string error;        // why libcurl cannot be used; empty when it can
  std::string cryptoError;  // why a CA bundle cannot be used; empty when it can
  // The built-in CA locations are unreadable: leave them out and start from an empty pool,
  // since libcurl would otherwise fail every TLS connection over them.
  bool dropCAInfo = false;
  bool dropCAPath = false;
  // The system keeps its roots both as one bundle and as a hashed directory beside it
  // (one file per certificate, as the system's certificate tool writes them): look
  // roots up in the directory as a chain names them, instead of parsing the whole
  // bundle (some hundred and fifty certificates) before the first connection.
  bool rootsOnDemand = false;
};

std::string dlerrorText() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

template <class F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  void* p = dlsym(lib, name);
  if (!p) {
    error = "resolve " + std::string(name) + ": " + dlerrorText();
    return false;
  }
  fn = reinterpret_cast<F>(p);
  return true;
}

void* openLoaded(const char* name) {
  // libcurl has loaded its TLS library already; take that copy rather than another.
  if (void* h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) return h;
  return dlopen(name, RTLD_LAZY | RTLD_LOCAL);
}

void loadCrypto(Library& l) {
  const curl_version_info_data* info = l.curl.version_info(CURLVERSION_NOW);
  if (!info || !info->ssl_version || std::strncmp(info->ssl_version, "OpenSSL/", 8) != 0) {
    l.cryptoError = "libcurl.so.4 does not use OpenSSL";
    return;
  }
  void* ssl = openLoaded("libssl.so.3");
  void* crypto = openLoaded("libcrypto.so.3");
  if (!ssl || !crypto) {
    l.cryptoError = "load OpenSSL: " + dlerrorText();
    return;
  }
  CryptoAPI& k = l.crypto;
  std::string err;
  if (!(resolve(ssl, "SSL_CTX_get_cert_store", k.SSL_CTX_get_cert_store, err) &&
        resolve(crypto, "BIO_new_mem_buf", k.BIO_new_mem_buf, err) &&
        resolve(crypto, "PEM_read_bio_X509", k.PEM_read_bio_X509, err) &&
        resolve(crypto, "X509_STORE_add_cert", k.X509_STORE_add_cert, err) &&
        resolve(crypto, "X509_free", k.X509_free, err) && resolve(crypto, "BIO_free", k.BIO_free, err) &&
        resolve(crypto, "ERR_clear_error", k.ERR_clear_error, err))) {
    l.cryptoError = err;
  }
}

void checkBuiltinCA(Library& l) {
  CURL* h = l.curl.easy_init();
  if (!h) return;
  char* caInfo = nullptr;
  if (l.curl.easy_getinfo(h, CURLINFO_CAINFO, &caInfo) == CURLE_OK && caInfo && ::access(caInfo, R_OK) != 0) {
    l.dropCAInfo = true;
  }
  char* caPath = nullptr;
  struct stat st {};
  if (l.curl.easy_getinfo(h, CURLINFO_CAPATH, &caPath) == CURLE_OK && caPath &&
      (::stat(caPath, &st) != 0 || !S_ISDIR(st.st_mode))) {
    l.dropCAPath = true;
  }
  if (!l.dropCAInfo && !l.dropCAPath && caInfo && caPath) {
    std::string_view dir(caPath), bundle(caInfo);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    l.rootsOnDemand = bundle.size() > dir.size() + 1 && bundle.starts_with(dir) && bundle[dir.size()] == '/' &&
                      bundle.find('/', dir.size() + 1) == std::string_view::npos;
  }
  l.curl.easy_cleanup(h);
}

Library loadLibrary() {
  Library l;
  // Bound lazily, as a program linked against it would be: binding every symbol of
  // libcurl and of the dozen libraries it brings at once cost more than the request.
  void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    l.error = "load libcurl.so.4: " + dlerrorText();
    return l;
  }
  CurlAPI& c = l.curl;
  std::string err;
  if (!(resolve(lib, "curl_global_init", c.global_init, err) && resolve(lib, "curl_easy_init", c.easy_init, err) &&
        resolve(lib, "curl_easy_cleanup", c.easy_cleanup, err) && resolve(lib, "curl_easy_reset", c.easy_reset, err) &&
        resolve(lib, "curl_easy_setopt", c.easy_setopt, err) &&
        resolve(lib, "curl_easy_perform", c.easy_perform, err) &&
        resolve(lib, "curl_easy_getinfo", c.easy_getinfo, err) &&
        resolve(lib, "curl_easy_strerror", c.easy_strerror, err) &&
        resolve(lib, "curl_slist_append", c.slist_append, err) &&
        resolve(lib, "curl_slist_free_all", c.slist_free_all, err) &&
        resolve(lib, "curl_version_info", c.version_info, err))) {
    l.error = err;
    return l;
  }
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "initialise libcurl";
    return l;
  }
  loadCrypto(l);
  checkBuiltinCA(l);
  return l;
}

const Library& library() {
  static const Library lib = loadLibrary();
  return lib;
}

// A CA bundle holds some hundreds of certificates; reading stops well above that, so
// that a path naming an endless device or a FIFO cannot stall or fill the memory.
constexpr std::size_t kMaxBundleBytes = 16u << 20;

std::string readBundle(const std::string& path) {
  std::string data;
  const char* step = nullptr;
  if (const int err = vesksys::ReadFile(path, data, step, {.limit = kMaxBundleBytes, .regularOnly = true})) {
    throw RequestError("read CA bundle " + path + ": " + step + " " + path + ": " + vesksys::ErrorText(err));
  }
  return data;
}

// Every CERTIFICATE block that parses; blocks that do not are skipped, not fatal.
std::vector<void*> parseCertificates(const CryptoAPI& k, std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<void*> certs;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;) {
    std::size_t end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string block(pem.substr(at, end + kEnd.size() - at));
    block += '\n';
    if (void* bio = k.BIO_new_mem_buf(block.data(), static_cast<int>(block.size()))) {
      if (void* x509 = k.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x509);
      k.BIO_free(bio);
    }
    at = pem.find(kBegin, end + kEnd.size());
  }
  k.ERR_clear_error();
  return certs;
}

// "Get", "Post", ...: how a failed request names itself in its message.
std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = vesktext::Lower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string schemeOf(std::string_view url) {
  std::size_t colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : vesktext::Lower(url.substr(0, colon));
}

// Scheme, host and port: what a redirect may not change while credentials go along.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(std::string_view url) {
  Origin o;
  o.scheme = schemeOf(url);
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return o;
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::size_t colon = std::string_view::npos;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    o.host = vesktext::Lower(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') colon = close + 1;
  } else {
    colon = rest.find(':');
    o.host = vesktext::Lower(rest.substr(0, colon));
  }
  if (colon != std::string_view::npos) o.port = std::string(rest.substr(colon + 1));
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// 127.0.0.0/8 in its usual dotted form; other spellings of an address are not trusted
// as loopback.
bool loopbackIPv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (parts < 4) {
    std::size_t n = 0;
    int value = 0;
    while (n < host.size() && n < 4 && host[n] >= '0' && host[n] <= '9') value = value * 10 + (host[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return false;
    if (first < 0) first = value;
    host.remove_prefix(n);
    ++parts;
    if (parts < 4) {
      if (host.empty() || host.front() != '.') return false;
      host.remove_prefix(1);
    }
  }
  return host.empty() && first == 127;
}

bool loopbackHost(std::string_view host) { return host == "localhost" || host == "[::1]" || loopbackIPv4(host); }

bool carriesSecrets(const Headers& headers, const std::string* body) {
  return body || veskhttp::FindHeader(headers, "Authorization") || veskhttp::FindHeader(headers, "Cookie");
}

bool validHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

struct Transfer {
  HTTPResponse response;
  std::size_t limit = SIZE_MAX;
  bool headersDone = false;
};

// A body whose length is announced is read into room made once, rather than a
// buffer that regrows and copies itself a dozen times over a large page. The claim is
// the server's: the room never exceeds what the request reads at most.
constexpr std::size_t kMaxReserve = 64u << 20;

void reserveBody(Transfer& t, std::string_view length) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size()) return;
  t.response.body.reserve(std::min({n, t.limit, kMaxReserve}));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line = vesktext::TrimRight(std::string_view(data, n), "\r\n");
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer, or the final one.
    t->response.headers.clear();
    t->headersDone = false;
    std::size_t sp = line.find(' ');
    t->response.status =
        sp == std::string_view::npos ? std::string() : std::string(vesktext::Trim(line.substr(sp + 1), vesktext::kBlank));
  } else if (line.empty()) {
    t->headersDone = !t->response.status.starts_with("1");
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Header fields are trimmed of blanks and tabs only, the optional white space HTTP allows there.
    const std::string_view name = vesktext::Trim(line.substr(0, colon), vesktext::kBlank),
                           value = vesktext::Trim(line.substr(colon + 1), vesktext::kBlank);
    if (vesktext::EqualFold(name, "Content-Length")) reserveBody(*t, value);
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = t->limit - t->response.body.size();
  if (n > room) {
    // Keep what fits and stop the transfer: the rest of the body is never read.
    t->response.body.append(data, room);
    t->response.truncated = true;
    return room;
  }
  t->response.body.append(data, n);
  return n;
}

struct SlistGuard {
  const CurlAPI& curl;
  curl_slist* list = nullptr;
  ~SlistGuard() {
    if (list) curl.slist_free_all(list);
  }
};

constexpr int kMaxRedirects = 10;

}  // namespace

InsecureURLError::InsecureURLError(std::string_view url)
    : RequestError("plain http to \"" + std::string(url) +
                   "\" would send credentials unencrypted — use https (plain http is only for loopback addresses)") {}

void RequireSecureURL(std::string_view url) {
  const Origin o = originOf(url);
  if (o.scheme == "http" && !loopbackHost(o.host)) throw InsecureURLError(url);
}

struct Http::Impl {
  std::chrono::milliseconds timeout{kDefaultTimeout};
  std::vector<void*> certs;  // the bundle's certificates (X509*), owned
  CURL* easy = nullptr;      // kept for the client's life, so its connection is reused
  std::mutex mu;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (easy) library().curl.easy_cleanup(easy);
    for (void* x509 : certs) library().crypto.X509_free(x509);
  }

  static CURLcode addBundle(CURL*, void* sslCtx, void* user) {
    auto* self = static_cast<Impl*>(user);
    const CryptoAPI& k = library().crypto;
    if (void* store = k.SSL_CTX_get_cert_store(sslCtx)) {
      for (void* x509 : self->certs) k.X509_STORE_add_cert(store, x509);
    }
    // A certificate the store holds already leaves an error queued; it is no failure.
    k.ERR_clear_error();
    return CURLE_OK;
  }

  HTTPResponse perform(const Library& lib, const std::string& op, const std::string& method, const std::string& url,
                       const Headers& headers, const std::string* body, std::size_t limit,
                       std::chrono::milliseconds left, std::string& location);
};

HTTPResponse Http::Impl::perform(const Library& lib, const std::string& op, const std::string& method,
                                 const std::string& url, const Headers& headers, const std::string* body,
                                 std::size_t limit, std::chrono::milliseconds left, std::string& location) {
  const CurlAPI& c = lib.curl;
  CURL* h = easy;
  c.easy_reset(h);
  errbuf[0] = '\0';
  Transfer t;
  t.limit = limit;

  auto fail = [&](const std::string& why) -> TransportError { return TransportError(op + " \"" + url + "\": " + why, false); };
  bool ok = c.easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // An empty proxy turns off the environment's proxy variables.
  ok = ok && c.easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count()))) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (lib.dropCAInfo || lib.rootsOnDemand) {
    ok = ok && c.easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK;
  }
  if (lib.dropCAPath) ok = ok && c.easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
  if (!certs.empty()) {
    ok = ok && c.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::addBundle) == CURLE_OK;
    ok = ok && c.easy_setopt(h, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
  }

  bool sendsBody = body != nullptr;
  if (method == "HEAD") {
    ok = ok && c.easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (method == "GET" && !body) {
    ok = ok && c.easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (body || method == "POST" || method == "PUT" || method == "PATCH") {
    // These methods carry a length even when empty.
    sendsBody = true;
    const char* data = body ? body->data() : "";
    const curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
    ok = ok && c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size) == CURLE_OK;
    ok = ok && c.easy_setopt(h, CURLOPT_POSTFIELDS, data) == CURLE_OK;
    if (method != "POST") ok = ok && c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  } else {
    ok = ok && c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  }

  // The wire carries exactly the caller's headers: libcurl's own Accept, form
  // Content-Type and Expect are switched off unless the caller set them.
  SlistGuard list{c};
  std::string userAgent;
  bool hasAccept = false, hasContentType = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = c.slist_append(list.list, line.c_str());
    if (!next) throw fail("out of memory");
    list.list = next;
  };
  // Fields go out sorted by name, so the wire shows them in a stable order.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& field : headers) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return vesktext::Lower(a->first) < vesktext::Lower(b->first); });
  for (const auto* field : sorted) {
    const auto& [name, value] = *field;
    if (!validHeader(name, value)) throw fail("invalid header field \"" + name + "\"");
    if (vesktext::EqualFold(name, "User-Agent")) {
      userAgent = value;
      continue;
    }
    hasAccept = hasAccept || vesktext::EqualFold(name, "Accept");
    hasContentType = hasContentType || vesktext::EqualFold(name, "Content-Type");
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasAccept) append("Accept:");
  if (sendsBody && !hasContentType) append("Content-Type:");
  append("Expect:");
  ok = ok && c.easy_setopt(h, CURLOPT_HTTPHEADER, list.list) == CURLE_OK;
  if (!userAgent.empty()) ok = ok && c.easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
  if (!ok) throw fail("libcurl refused an option");

  const CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.statusCode = static_cast<int>(status);
  char* redirect = nullptr;
  if (c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.response.truncated)) return std::move(t.response);

  const std::string why = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc));
  // The whole-request limit ends a body that stalls after its headers as surely as a
  // silent server: both are time-outs, not a broken answer.
  const bool timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (t.headersDone && status >= 200 && !timedOut) throw BodyReadError(op + " \"" + url + "\": " + why, std::move(t.response));
  throw TransportError(op + " \"" + url + "\": " + why, timedOut);
}

Http::Http(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http::~Http() = default;

std::shared_ptr<Http> Http::New(std::string_view caBundlePath, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  if (timeout.count() > 0) impl->timeout = timeout;
  if (!caBundlePath.empty()) {
    const std::string path(caBundlePath);
    const std::string pem = readBundle(path);
    const Library& lib = library();
    if (!lib.error.empty()) throw RequestError("CA bundle " + path + ": " + lib.error);
    if (!lib.cryptoError.empty()) throw RequestError("CA bundle " + path + ": " + lib.cryptoError);
    impl->certs = parseCertificates(lib.crypto, pem);
    if (impl->certs.empty()) throw RequestError("CA bundle " + path + " carries no usable PEM certificates");
  }
  return std::shared_ptr<Http>(new Http(std::move(impl)));
}

HTTPResponse Http::Do(const HTTPRequest& request) {
  std::lock_guard lock(impl_->mu);
  const std::string op = urlErrorOp(request.method);
  const Library& lib = library();
  if (!lib.error.empty()) throw TransportError(op + " \"" + request.url + "\": " + lib.error, false);
  if (!impl_->easy) {
    impl_->easy = lib.curl.easy_init();
    if (!impl_->easy) throw TransportError(op + " \"" + request.url + "\": cannot start a transfer", false);
  }

  const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::string url = request.url;
  const std::string* body = request.body ? &*request.body : nullptr;
  Headers headers = request.headers;
  for (int redirects = 0;; ++redirects) {
    if (const std::string scheme = schemeOf(url); scheme != "http" && scheme != "https") {
      throw TransportError(op + " \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"", false);
    }
    if (carriesSecrets(headers, body)) RequireSecureURL(url);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TransportError(op + " \"" + url + "\": request timed out", true);
    std::string location;
    const bool trace = Tracing();
    if (trace) TraceRequest(method, url, headers, body);
    const auto sent = std::chrono::steady_clock::now();
    HTTPResponse response;
    try {
      response = impl_->perform(lib, op, method, url, headers, body, request.bodyLimit, left, location);
    } catch (const std::exception& e) {
      if (trace) TraceFailure(e.what(), std::chrono::steady_clock::now() - sent);
      throw;
    }
    if (trace) TraceResponse(response, std::chrono::steady_clock::now() - sent, request.secretAnswer);
    const int code = response.statusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || location.empty()) return response;
    if (redirects == kMaxRedirects) {
      throw TransportError(op + " \"" + location + "\": stopped after " + std::to_string(kMaxRedirects) + " redirects",
                           false);
    }
    if (code != 307 && code != 308) {
      // 301, 302 and 303 send the client on with a body-less GET.
      if (method != "GET" && method != "HEAD") method = "GET";
      body = nullptr;
      veskhttp::DelHeader(headers, "Content-Type");
      veskhttp::DelHeader(headers, "Content-Length");
    }
    const Origin from = originOf(url), to = originOf(location);
    if (from.scheme == "https" && to.scheme == "http") {
      throw TransportError(op + " \"" + location + "\": refused a redirect from https to plain http", false);
    }
    if (from != to) {
      // Whatever the request carries was meant for its own origin: a body that a
      // 307 or 308 would send again (a token form, a secret) is not sent elsewhere,
      // and the credentials stay behind.
      if (body) {
        throw TransportError(
            op + " \"" + location + "\": refused a redirect that would send the request body to another origin",
            false);
      }
      veskhttp::DelHeader(headers, "Authorization");
      veskhttp::DelHeader(headers, "Cookie");
    }
    url = std::move(location);
  }
}

}  // namespace veskclient
