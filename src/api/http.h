#pragma once
// The backend transports speak through the shared HTTP stack; these are its
// names as the api uses them.
#include "httpclient/http.h"
#include "httpclient/roots.h"

namespace velmora::api {

using httpclient::DialedSocket;
using httpclient::Dialer;
using httpclient::Header;
using httpclient::HttpClient;
using httpclient::HttpRequest;
using httpclient::HttpResponse;
using httpclient::installRootCAs;
using httpclient::loadRootStore;
using httpclient::newRequest;
using httpclient::RootStore;
using httpclient::TransportOptions;

}  // namespace velmora::api
