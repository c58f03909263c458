#pragma once
// The backend transports speak through the shared HTTP stack; these are its
// names as the api uses them.
#include "httpclient/http.h"
#include "tlsutils/roots.h"

namespace velmora::api {

using httpclient::DialedSocket;
using httpclient::Dialer;
using httpclient::Header;
using httpclient::HttpClient;
using httpclient::HttpRequest;
using httpclient::HttpResponse;
using httpclient::newRequest;
using httpclient::TransportOptions;
using tlsutils::installRootCAs;
using tlsutils::loadRootStore;
using tlsutils::RootStore;

}  // namespace velmora::api
