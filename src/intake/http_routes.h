// The routes of the loopback HTTP interface, as the connection handling calls them: the request
// gate, the route table and the answers it writes itself.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "intake/http_server.h"

namespace havrel {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Sent on every answer: the CORS grant depends on these request fields.
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

// The one value of a header field; none when it is absent or repeated.
struct FieldValue {
    std::size_t count = 0;
    std::string_view value;
};

bool iequals_ascii(std::string_view a, std::string_view b);

FieldValue field_value(const HttpRequest& request, http::field name);

HttpResponse text_answer(http::status status, unsigned version, std::string message);

HttpResponse empty_answer(http::status status, unsigned version);

// What a request must show before anything else is looked at: the loopback
// listener in Host (so a rebound DNS name of a web page gets nowhere) and, when
// it names an origin, a browser extension's. The refusal, or none.
std::optional<HttpResponse> gate_request(const HttpRequest& request, std::span<const std::string> hosts);

// The answer to a request that passed the gate, before the CORS headers.
HttpResponse dispatch(const HttpRequest& request, const HttpState& state);

} // namespace havrel
