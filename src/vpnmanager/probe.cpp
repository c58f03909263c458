/*
 * Fetches a URL through a SOCKS5 proxy with libcurl's multi interface, so the transfer can end
 * early when the context ends. A cancel callback wakes the poll loop, and the loop exits once the
 * context is done. The header and body callbacks track whether the final response's headers were
 * complete, and that picks the wording of the error. HealthCheck turns a local port or a
 * configuration's first inbound into such a fetch of the echo host.
 */
#include "vpnmanager/probe.h"

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/format.h"
#include "base/hostport.h"
#include "base/log.h"
#include "dnsutils/exchange.h"

namespace velmora::vpnmanager {
namespace {

using namespace std::chrono_literals;

void curlGlobalInit() {
  // curl_global_init runs once per process, on first use, however many threads probe at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Transfer {
  std::string body;
  bool headersDone = false;  // the final response's header block has ended
};

// Any body data means the header block of its response has ended. Returning the full size tells
// libcurl every byte was taken; a smaller value would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headersDone = true;
  t->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a response, including those of redirects and 100 Continue, so only the
  // last response's blank line leaves the flag set.
  if (line.starts_with("HTTP/")) t->headersDone = false;  // a new response (redirect, 100)
  if (line == "\r\n" || line == "\n") t->headersDone = true;
  return size * n;
}

}  // namespace

const Error& ErrNoInbounds() {
  static const Error e("no inbounds configured");
  return e;
}

Result<std::string> GetUrlThroughSocks5Proxy(const Context& ctx, const std::string& url,
                                             const std::string& proxyAddress) {
  ScopedContext budget(ctx, 10s);
  curlGlobalInit();

  std::string host, port;
  if (!splitHostPort(proxyAddress, host, port) || host.empty() || port.empty()) {
    return fail(errorf("could not connect to Socks5 proxy: %w",
                       Error(sformat("address %s: missing host or port", proxyAddress))));
  }

  // The parsed URL must outlive the easy handle that borrows it through CURLOPT_CURLU. Locals are
  // destroyed in reverse order, so the multi handle goes first, then the easy handle, then this
  // one.
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (CURLUcode uc =
          parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
      uc != CURLUE_OK) {
    return fail(errorf("could not create HTTP request: %w",
                       Error(sformat("parse %q: %s", url, curl_url_strerror(uc)))));
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) {
    return fail(errorf("could not create HTTP request: %w", Error("out of memory")));
  }
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // socks5h: the proxy resolves the host, so no name leaves this machine
  // outside the tunnel.
  const std::string proxy = "socks5h://" + joinHostPort(host, port);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the environment's no_proxy must not bypass it
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Only http and https are allowed, both for the first request and for every redirect.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_multi_add_handle(multi.get(), e);

  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    // The callback wakes curl_multi_poll, so a cancellation ends the wait at once instead of after
    // up to a second. reg lives only for this block, which ends before the handle is removed.
    auto reg = budget.ctx().onCancel([m = multi.get()] { curl_multi_wakeup(m); });
    while (!budget.ctx().done()) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), e);
        return fail(errorf("could not perform request: %w",
                           Error(sformat("Get %q: %s", url, curl_multi_strerror(mc)))));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // Waits for socket activity for at most 1000 ms, so the context is checked at least once a
      // second.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // If the headers were complete, the failure happened while reading the body; otherwise it
  // happened during the request itself.
  const char* stage = t.headersDone ? "could not read response body: %w" : "could not perform request: %w";
  if (!finished) {
    // The loop ended because the context did, so the context's error is the cause, or ErrCanceled
    // when it gives none.
    Error cause = budget.ctx().err().value_or(ErrCanceled());
    return fail(errorf(stage, errorf("Get %q: %w", url, cause)));
  }
  if (code != CURLE_OK) {
    // The error buffer holds libcurl's detailed message; the generic text for the code is used
    // only when the buffer is empty.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return fail(errorf(stage, Error(sformat("Get %q: %s", url, detail))));
  }
  return std::move(t.body);
}

Result<bool> HealthCheck(const Context& ctx, int port, const std::string& echoHost) {
  if (auto err = ctx.err()) {
    std::cout << "HealthCheck: stopped by context" << std::endl;
    return fail(*err);
  }
  const std::string url = "http://" + echoHost;
  auto body = GetUrlThroughSocks5Proxy(ctx, url, sformat("127.0.0.1:%d", port));
  if (!body) return fail(body.error());
  logging::debug("HealthCheck result:", *body);
  return true;
}

Result<bool> HealthCheck(const Context& ctx, const model::EngineConfig& config, const std::string& echoHost) {
  if (!config.Inbounds || config.Inbounds->empty()) return fail(ErrNoInbounds());
  const std::string& text = config.Inbounds->front().Port;
  int port = 0;
  // The whole text must be a decimal number in 1..65535: "10808" passes, while "10808 ", "" and
  // "0" are refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    return fail(sformat("invalid inbound port %q", text));
  }
  return HealthCheck(ctx, port, echoHost);
}

}  // namespace velmora::vpnmanager
