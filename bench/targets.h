// The table of peers and targets the shared bench main reports with.
#pragma once

#include <string_view>

namespace kelvora::bench {

struct CaseInfo {
  const char* program;  // without the kelvora_bench_ prefix
  const char* name;     // the case: the benchmark name without "/kelvora", or a report_ratio name
  const char* peer;
  const char* target;  // nullptr: none set
};

const CaseInfo* find_case(std::string_view program, std::string_view name);

}  // namespace kelvora::bench
