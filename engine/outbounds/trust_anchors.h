#pragma once
// The trust-anchor types of the proxy clients' web-PKI decisions (a REALITY
// cover site, a Hysteria 2 server without pins), for those who hand them over
// without building a client.

#include "hysteria2/tls_context.h"
#include "reality/tls_config.h"
