// The node's counters for monitoring (kelpctl metrics), served on the status
// socket to a request that begins with "metrics": one "key<TAB>value" line
// per item, keys in lower case with underscores, every value a decimal
// number except version and address. Drops come as "dropped/<reason>".
#pragma once

#include <cstddef>
#include <string>

namespace kelp {

struct node;

constexpr const char METRICS_REQUEST[] = "metrics";

std::string metrics_text(const node& n);
// True when the request on the status socket asks for metrics_text.
bool is_metrics_request(const unsigned char* request, size_t length);

}  // namespace kelp
