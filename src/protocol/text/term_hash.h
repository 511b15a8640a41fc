// The seeded hash of a term's bytes, for the in-memory term tables of the
// text index: the build's accumulator table and the search's lookup table
// both key on it, so a term found while building is found again by search.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvora::text {

uint64_t term_hash(std::string_view term);

}  // namespace kelvora::text
